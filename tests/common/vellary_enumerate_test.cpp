/*
 * Exercises the listing, liveness and cleanup functions of the perch store against real files in a
 * temporary home. The tests built on the Perches fixture write info.json records and `ready`
 * entries by hand, then compare what the store reports with what the files say. Liveness is
 * steered through the pids in those records: the test's own pid stands for a running process, an
 * impossible one for a dead process, and the text "BUSY" for a perch without a listening process.
 * The tests outside the fixture judge only ids, paths and row lists, and touch no files.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include "common/list_filter.h"
#include "common/proc.h"
#include "common/sqlite.h"
#include "common/vellary/enumerate.h"
#include "common/vellary/listing_snapshot.h"
#include "common/vellary/liveness.h"
#include "common/vellary/paths.h"
#include "common/vellary/perch_life.h"
#include "support/temp_dir.h"

namespace vellary_enumerate_test {

using namespace common::vellary;
using testing_support::write_file;
namespace fs = std::filesystem;

// The pid goes in as raw JSON, so a caller passes either digits or a text that brings its own
// quotes. Later tests depend on the layout: they insert further keys just before the closing
// brace, and one of them searches for the exact state text.
std::string record(const std::string& id, const std::string& pid) {
  return R"({"vell_id":")" + id + R"(","started":"s","mode":"listen","pid":)" + pid +
         R"(,"session_id":"s","state":"listener"})";
}

// This is 2^32 - 1, far above the highest pid Linux hands out, so no running process can ever
// match it.
const std::string DEAD = "4294967295";
// The test process outlives each check it makes, so a record with this pid always names a running
// process.
const std::string SELF = std::to_string(::getpid());

class Perches : public ::testing::Test {
 protected:
  // Must stay declared before `v`, whose initialiser reads it; members are initialised in
  // declaration order. Each test builds its own fixture and so starts with an empty store.
  testing_support::FreshHome home;
  fs::path v = home / "vellary";

  // The recorded id is the last folder name, so "alpha/nested/alpha-w1" gets the id "alpha-w1".
  // Without `ready` only the record is written, which is enough to be listed but not to be online.
  fs::path perch(const std::string& rel, const std::string& pid, bool ready = false) {
    fs::path dir = v / rel;
    write_file(dir / "info.json", record(dir.filename().string(), pid));
    if (ready) write_file(dir / "ready", "");
    return dir;
  }
  // Marks an entry whose parent folder is "nested" with a star. Without it a flat "alpha-psyche"
  // and the nested one would read the same, and the test could not tell which of the two was kept.
  std::vector<std::string> ids() {
    std::vector<std::string> out;
    for (auto& e : enumerate_perches()) out.push_back(e.id + (e.dir.parent_path().filename() == "nested" ? "*" : ""));
    return out;
  }
};

TEST_F(Perches, EnumerationListsFlatThenNestedAndDedupes) {
  // At this point not even the vellary folder has been written by the test; the listing must be
  // empty rather than fail.
  EXPECT_TRUE(enumerate_perches().empty());
  perch("alpha", "1");
  perch("alpha/nested/alpha-w1", "1");
  // The same psyche is written flat here and nested on the next line. Only the nested one may be
  // listed, so the expected set holds "alpha-psyche*" and no "alpha-psyche".
  perch("alpha-psyche", "1");
  perch("alpha/nested/alpha-psyche", "1");
  perch("orphan/nested/orphan-psyche", "1");  // parent without a record
  perch("b/nested/x", "1");
  perch("c/nested/x", "1");  // same id under two parents: both kept
  // Neither an unreadable record nor a plain file at the top of the store may appear in the
  // listing or stop it.
  write_file(v / "bad/info.json", "{not valid json");
  write_file(v / ".registry", "");
  auto got = ids();
  // A multiset, because "x*" must be counted twice; a plain set would hide a lost twin. It also
  // leaves the order of unrelated perches open, and only alpha's neighbours are checked for order
  // below.
  std::multiset<std::string> set(got.begin(), got.end());
  EXPECT_EQ(set, (std::multiset<std::string>{"alpha", "alpha-w1*", "alpha-psyche*",
                                              "orphan-psyche*", "x*", "x*"}));
  auto a = std::find(got.begin(), got.end(), "alpha");
  ASSERT_NE(a, got.end());
  // alpha's nested perches come right after it.
  std::set<std::string> next{*(a + 1), *(a + 2)};
  EXPECT_EQ(next, (std::set<std::string>{"alpha-w1*", "alpha-psyche*"}));
}

TEST_F(Perches, OnlineNeedsReadyRecordAndLiveOrTextPid) {
  EXPECT_FALSE(is_perch_online("none"));
  // A running pid is not enough without the `ready` entry.
  perch("no-ready", SELF);
  EXPECT_FALSE(is_perch_online("no-ready"));
  perch("dead", DEAD, true);
  EXPECT_FALSE(is_perch_online("dead"));
  perch("self", SELF, true);
  EXPECT_TRUE(is_perch_online("self"));
  // The inner quotes make the pid a JSON string. There is no process to test and no session is
  // recorded, so nothing speaks against the perch and it counts as online.
  perch("busy", R"("BUSY")", true);
  EXPECT_TRUE(is_perch_online("busy"));
  // Here `ready` exists but the record cannot be parsed, and that alone keeps the perch offline.
  write_file(v / "garbled/info.json", "{");
  write_file(v / "garbled/ready", "");
  EXPECT_FALSE(is_perch_online("garbled"));
  auto nested = perch("p/nested/p-psyche", SELF, true);
  EXPECT_FALSE(is_perch_online("p-psyche"));  // by id: flat folder only
  EXPECT_TRUE(is_perch_online_at(nested));
}

// A snapshot lists once, yet never answers with what this thread changed:
// a record rewritten by the editor, a perch brought up.
// Outside one every call looks again.
TEST_F(Perches, ASnapshotListsOnceAndFollowsItsOwnWrites) {
  perch("a", SELF, true);
  {
    // The cached view lasts as long as this object, so the inner block sets exactly which calls
    // are answered from it.
    ListingSnapshot snapshot;
    // This first listing is the one the snapshot keeps; the raw file changes below come after it
    // and must not show.
    EXPECT_EQ(ids(), (std::vector<std::string>{"a"}));
    EXPECT_TRUE(is_perch_online("a"));
    perch("b", SELF, true);  // behind the snapshot's back: not seen
    fs::remove(v / "a" / "ready");
    EXPECT_EQ(ids(), (std::vector<std::string>{"a"}));
    EXPECT_TRUE(is_perch_online("a"));

    // The edit goes through the store and not straight to the file, so the snapshot has to show
    // the new session id. It is still not a fresh listing: "b" stays unseen and the size stays 1.
    edit_record(info_file("a"), [](common::json::Json& doc) {
      doc["session_id"] = "edited";
      return true;
    });
    auto listed = enumerate_perches();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].info.session_id, "edited");

    // A perch brought up through the store: listed afresh, with what was
    // written behind the snapshot's back.
    ASSERT_TRUE(set_up_perch_at(v / "d", *common::types::parse_info_json(record("d", SELF))));
    // The three are a, b and d. Bringing up "d" dropped the kept listing, which also reveals "b"
    // and, on the next line, that a's `ready` entry is gone.
    EXPECT_EQ(enumerate_perches().size(), 3u);
    EXPECT_FALSE(is_perch_online("a"));
  }
  perch("c", DEAD, true);
  // With the snapshot gone, "c" is seen at once, making a, b, c and d. It is listed although its
  // process is dead: the listing does not filter by liveness.
  EXPECT_EQ(enumerate_perches().size(), 4u);
  EXPECT_FALSE(is_perch_online("c"));
}

// A perch nobody listens for ("BUSY") is up only while the Claude Code
// session recorded as holding it lives; a listening poll keeps it up alone.
TEST_F(Perches, BusyPerchIsOnlineWhileItsSessionLives) {
  struct Case {
    std::string name;
    std::string pid;
    // Goes into the record as parent_pid; nullopt leaves the key out altogether, which is a
    // different case from naming a dead process.
    std::optional<std::string> session;
    bool online;
  };
  const std::vector<Case> cases = {
      {"session alive", R"("BUSY")", SELF, true},
      {"session ended", R"("BUSY")", DEAD, false},
      {"no session in the record", R"("BUSY")", std::nullopt, true},
      {"pid 1 names no session", R"("BUSY")", "1", false},
      {"listening, session ended", SELF, DEAD, true},
  };
  for (const auto& c : cases) {
    std::string text = record("b", c.pid);
    // The last character is the closing brace, so the new key lands inside the object:
    // ...,"state":"listener","parent_pid":N}.
    if (c.session) text.insert(text.size() - 1, R"(,"parent_pid":)" + *c.session);
    write_file(v / "b" / "info.json", text);
    write_file(v / "b" / "ready", "");
    EXPECT_EQ(is_perch_online("b"), c.online) << c.name;
    // The overload that takes a record already read has to give the same answer as the lookup by
    // id, which reads the file itself.
    auto info = common::types::read_info_at(v / "b");
    ASSERT_TRUE(info) << c.name;
    EXPECT_EQ(is_perch_online_at(v / "b", *info), c.online) << c.name;
  }
}

// A live Self's listener ends with its session, so the session's end is the
// Self's whatever its pid says; any other perch is up while its listener
// runs, and a Spine's or Touch's perch is its own process's, whoever
// started it. The answer is the same for a record read now, one already
// read and one held by a snapshot.
TEST_F(Perches, TheSessionEndsALiveSelfButNoSupervisor) {
  struct Case {
    std::string state;
    std::string pid;
    std::string session;
    Liveness liveness;
  };
  // Rows one and two differ only in state: with a running pid and a dead session, "live" is
  // SessionEnded while "listener" is Online. For "spine" the recorded pid decides alone, so a dead
  // pid gives SessionEnded even though the session runs.
  const std::vector<Case> cases = {
      {"live", SELF, DEAD, Liveness::SessionEnded},
      {"listener", SELF, DEAD, Liveness::Online},
      {"psyche", SELF, DEAD, Liveness::Online},
      {"spine", SELF, DEAD, Liveness::Online},
      {"touch", R"("BUSY")", DEAD, Liveness::Online},
      {"listener", R"("BUSY")", DEAD, Liveness::SessionEnded},
      {"live", DEAD, SELF, Liveness::ListenerGone},
      {"listener", DEAD, SELF, Liveness::ListenerGone},
      {"spine", DEAD, SELF, Liveness::SessionEnded},
      {"live", SELF, SELF, Liveness::Online},
  };
  for (const auto& c : cases) {
    std::string name = c.state + " " + c.pid + " " + c.session;
    std::string text = record("b", c.pid);
    // 18 is the length of "state":"listener" with its quotes: 7 for the key, 1 for the colon, 10
    // for the value. A change to the text built by record() must be matched here.
    text.replace(text.find(R"("state":"listener")"), 18, R"("state":")" + c.state + "\"");
    text.insert(text.size() - 1, R"(,"parent_pid":)" + c.session);
    write_file(v / "b" / "info.json", text);
    write_file(v / "b" / "ready", "");
    auto info = common::types::read_info_at(v / "b");
    ASSERT_TRUE(info) << name;
    EXPECT_EQ(liveness(v / "b"), c.liveness) << name;
    EXPECT_EQ(liveness(v / "b", *info), c.liveness) << name;
    // Takes the record only and gets no folder, so it judges the processes without knowing about
    // `ready`.
    EXPECT_EQ(owner_liveness(*info), c.liveness) << name;
    EXPECT_EQ(is_perch_online("b"), c.liveness == Liveness::Online) << name;
    {
      ListingSnapshot snapshot;
      EXPECT_EQ(liveness(v / "b"), c.liveness) << name;
    }
    // Without `ready` the answer is NotReady for every row, whatever the pids say. This must come
    // last, as the checks above need the entry; the next round writes it again.
    fs::remove(v / "b" / "ready");
    EXPECT_EQ(liveness(v / "b", *info), Liveness::NotReady) << name;
  }
}

// A recorded id counts only while it names the process that was recorded:
// a later process given the same id, an id of another boot or of another
// pid namespace is an end. Pid 1 with its start recorded (Claude Code as
// the first process of a container) is checked like any other.
TEST_F(Perches, RecordedIdentityTellsALaterProcessApart) {
  namespace proc = common::proc;
  // A failed read becomes 0 and stops the test on the next line; otherwise the rows below would
  // compare made-up start times.
  uint64_t start = proc::process_start_time(::getpid()).value_or(0);
  ASSERT_NE(start, 0u);
  std::string boot = proc::current_boot_id().value_or("");
  std::string ns = std::to_string(proc::own_pid_namespace().value_or(0));
  // Begins with a comma and has no closing brace, so it can be appended to other keys and the
  // whole inserted into a record.
  std::string marks = R"(,"boot_id":")" + boot + R"(","pid_ns":)" + ns;
  struct Case {
    std::string name;
    std::string pid;
    std::string keys;  // added after the record's last key
    bool online;
  };
  // Each row changes one mark at a time. With `start + 1` the pid still runs, but its start time
  // differs from the recorded one, so it counts as another process and the recorded one as ended.
  std::vector<Case> cases = {
      {"session, its start recorded", R"("BUSY")",
       ",\"parent_pid\":" + SELF + ",\"parent_start\":" + std::to_string(start) + marks, true},
      {"session's id given to a later process", R"("BUSY")",
       ",\"parent_pid\":" + SELF + ",\"parent_start\":" + std::to_string(start + 1) + marks,
       false},
      {"session of another boot", R"("BUSY")",
       ",\"parent_pid\":" + SELF + ",\"parent_start\":" + std::to_string(start) +
           R"(,"boot_id":"00000000-0000-4000-8000-000000000000")",
       false},
      {"session of another pid namespace", R"("BUSY")",
       ",\"parent_pid\":" + SELF + ",\"parent_start\":" + std::to_string(start) +
           R"(,"pid_ns":1)",
       false},
      {"listener, its start recorded", SELF, ",\"pid_start\":" + std::to_string(start) + marks,
       true},
      {"listener's id given to a later process", SELF,
       ",\"pid_start\":" + std::to_string(start + 1) + marks, false},
      {"older record: the id alone", SELF, "", true},
  };
  // Init answers a signal test only as root.
  if (auto init = proc::process_start_time(1)) {
    cases.push_back({"pid 1 with its start recorded", R"("BUSY")",
                     ",\"parent_pid\":1,\"parent_start\":" + std::to_string(*init) + marks,
                     true});
    // A bare 1 is not taken as a session, so this perch is offline, while the row above is online
    // because the recorded start matches.
    cases.push_back({"pid 1 without its start", R"("BUSY")", ",\"parent_pid\":1" + marks, false});
  }
  for (const auto& c : cases) {
    std::string text = record("b", c.pid);
    text.insert(text.size() - 1, c.keys);
    write_file(v / "b" / "info.json", text);
    write_file(v / "b" / "ready", "");
    EXPECT_EQ(is_perch_online("b"), c.online) << c.name;
    auto info = common::types::read_info_at(v / "b");
    ASSERT_TRUE(info) << c.name;
    auto session = recorded_session(*info);
    // Only the "BUSY" rows record a session, so only they may report one that no longer runs. For
    // the listener with the wrong start the right side is false: the perch is offline, but not
    // because of a session.
    EXPECT_EQ(session && *session != proc::Presence::Runs, c.pid != SELF && !c.online) << c.name;
  }
}

// `ready` counts as the entry itself, whatever it is; a link is never
// followed, so where it points cannot stop a perch nor start one.
TEST_F(Perches, ReadyIsTheEntryNotWhereALinkLeads) {
  struct Case {
    const char* name;
    // Receives the path of the `ready` entry itself, not the perch folder, so a row can also
    // create neighbours through parent_path().
    std::function<void(const fs::path&)> make;
    bool ready;
  };
  // Following the link would report the dangling and the self-pointing one as missing, so these
  // rows fail if a check that follows links is used. The fifo row would hang a check that opens
  // the entry to read it, since no writer ever comes.
  const Case cases[] = {
      {"regular file", [](const fs::path& r) { write_file(r, ""); }, true},
      {"missing", [](const fs::path&) {}, false},
      {"dangling link", [](const fs::path& r) { fs::create_symlink(r.parent_path() / "gone", r); },
       true},
      {"link to a file",
       [](const fs::path& r) {
         write_file(r.parent_path() / "elsewhere", "");
         fs::create_symlink(r.parent_path() / "elsewhere", r);
       },
       true},
      {"link to itself", [](const fs::path& r) { fs::create_symlink(r, r); }, true},
      {"fifo", [](const fs::path& r) { ASSERT_EQ(::mkfifo(r.c_str(), 0600), 0); }, true},
      {"folder", [](const fs::path& r) { fs::create_directories(r); }, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A new id per row, p0 to p6, so that no row finds an entry left by an earlier one.
    std::string id = "p" + std::to_string(n++);
    fs::path dir = perch(id, SELF);
    c.make(dir / "ready");
    EXPECT_EQ(is_ready(id), c.ready) << c.name;
    EXPECT_EQ(is_ready_at(dir), c.ready) << c.name;
    EXPECT_EQ(has_ready_marker(dir), c.ready) << c.name;
    // The record names a running process in each row, so being online depends on `ready` alone.
    EXPECT_EQ(is_perch_online(id), c.ready) << c.name;
  }
  EXPECT_FALSE(is_ready("no-such-perch"));
}

TEST(PerchNames, WorkerAndPsycheTests) {
  // "a-w1-w2" counts because only the last "-w" and its digits matter; what stands before may
  // itself look like a worker.
  for (const char* id : {"foo-w1", "bar-w42", "agent-w0", "a-w1-w2"}) EXPECT_TRUE(is_worker_perch(id)) << id;
  // These fail for different reasons: "my-widget" has letters after "-w", "w1" and "-w1" have
  // nothing in front of the suffix, "foo-w" has no digits, and "foo-W1" has the wrong case.
  for (const char* id : {"foo-psyche", "my-widget", "w1", "-w1", "foo-w", "foo-W1"}) {
    EXPECT_FALSE(is_worker_perch(id)) << id;
  }
  // The path form needs both a fitting name and a direct parent called "nested"; the rows below
  // break one of the two each.
  EXPECT_TRUE(is_worker_perch_path("/x/vellary/foo/nested/foo-w275"));
  EXPECT_FALSE(is_worker_perch_path("/x/vellary/foo-w275"));
  EXPECT_FALSE(is_worker_perch_path("/x/vellary/foo/workers/foo-w1"));
  EXPECT_FALSE(is_worker_perch_path("/x/vellary/foo/nested/foo-psyche"));
  EXPECT_TRUE(is_psyche_perch_path("/x/vellary/foo/nested/foo-psyche"));
  EXPECT_FALSE(is_psyche_perch_path("/x/vellary/foo-psyche"));
  EXPECT_FALSE(is_psyche_perch_path("/x/vellary/foo/psyches/foo-psyche"));
  EXPECT_FALSE(is_psyche_perch_path("/x/vellary/foo/nested/foo-w42"));
}

TEST_F(Perches, SafeToRemoveHonoursTheGraceWindow) {
  fs::create_directories(v / "fresh");
  write_file(v / "rec/info.json", "{}");
  // A folder with a record may go at once, even if the record is an empty object. Grace protects
  // only a folder that has no record yet, because its creator may be about to write one.
  EXPECT_TRUE(safe_to_remove(v / "rec"));
  set_remove_grace_override(60);
  EXPECT_FALSE(safe_to_remove(v / "fresh"));
  // With a grace of zero seconds even a folder made a moment ago is old enough.
  set_remove_grace_override(0);
  EXPECT_TRUE(safe_to_remove(v / "fresh"));
  // Clears the override, so the default of 30 seconds applies again and the new folder is
  // protected once more.
  set_remove_grace_override(std::nullopt);
  EXPECT_EQ(remove_grace_secs(), 30u);
  EXPECT_FALSE(safe_to_remove(v / "fresh"));
}

TEST_F(Perches, SweepRemovesOnlyOwnDeadWorkers) {
  perch("me", SELF, true);
  perch("me/nested/me-w1", DEAD);
  perch("me/nested/me-w2", SELF, true);
  perch("me/nested/me-psyche", DEAD);
  // An old flat worker: no parent folder says whose it is, so the name "me-w7" ties it to "me".
  perch("me-w7", DEAD);
  perch("other", SELF, true);
  perch("other/nested/other-w1", DEAD);
  fs::create_directories(v / "me/nested/me-w3");  // just created, no record yet
  // The two are me-w1 and me-w7. Kept are me-w2 (its process runs), me-psyche (not a worker),
  // me-w3 (no record, within the grace) and other-w1 (another perch's worker).
  EXPECT_EQ(sweep_own_orphaned_workers("me"), 2u);
  EXPECT_FALSE(fs::exists(v / "me/nested/me-w1"));
  EXPECT_FALSE(fs::exists(v / "me-w7"));
  for (const char* kept : {"me/nested/me-w2", "me/nested/me-psyche", "me/nested/me-w3",
                           "other/nested/other-w1"}) {
    EXPECT_TRUE(fs::exists(v / kept)) << kept;
  }
  EXPECT_EQ(sweep_own_orphaned_workers("me"), 0u);
}

TEST_F(Perches, LegacyFlatWorkerWithPendingSpoolOrOnlineTwinIsKept) {
  perch("me", SELF, true);
  perch("me-w4", DEAD);
  {
    // The inner block ends the handle's life before the sweep, so the sweep meets the spool as a
    // dead worker would have left it.
    auto db = common::sqlite::Db::open(v / "me-w4" / "spool.db");
    ASSERT_TRUE(db);
    // `delivered` defaults to 0, so the inserted row is a message still waiting, and that is what
    // keeps the folder of a dead worker.
    ASSERT_TRUE(db->exec("CREATE TABLE messages (id INTEGER PRIMARY KEY, from_id TEXT NOT NULL, "
                         "body TEXT NOT NULL, delivered INTEGER NOT NULL DEFAULT 0);"
                         "INSERT INTO messages (from_id, body) VALUES ('a', 'keep me');"));
  }
  // The flat me-w5 is dead and its spool is absent, yet it stays because the nested perch of the
  // same id is online.
  perch("me-w5", DEAD);
  perch("me/nested/me-w5", SELF, true);
  EXPECT_EQ(sweep_own_orphaned_workers("me"), 0u);
  EXPECT_TRUE(fs::exists(v / "me-w4/spool.db"));
  EXPECT_TRUE(fs::exists(v / "me-w5"));
}

// Stopping clears the marker files and the queued .msg files, even one named just ".msg", but no
// other inbox file and not the inbox folder. The last call checks only that a missing folder does
// not make it throw.
TEST_F(Perches, SoftStopKeepsRecordSpoolAndOtherFiles) {
  auto dir = perch("p", SELF, true);
  for (const char* f : {"poison", ".idle-ready", ".has-messages", "spool.db", "inbox/1.msg",
                        "inbox/note.txt", "inbox/.msg"}) {
    write_file(dir / f, "");
  }
  EXPECT_FALSE(soft_stop_perch(dir));
  std::set<std::string> left;
  // Paths are stored relative to the perch, and the walk is recursive, so folders and the files
  // inside them both appear in the set.
  for (auto& e : fs::recursive_directory_iterator(dir)) left.insert(fs::relative(e.path(), dir));
  EXPECT_EQ(left, (std::set<std::string>{"info.json", "spool.db", "inbox", "inbox/note.txt"}));
  (void)soft_stop_perch(v / "missing");
}

TEST(ListFilter, ModesAndGrouping) {
  using namespace common::list_filter;
  EXPECT_EQ(from_flags(false, false), ListMode::Online);
  EXPECT_EQ(from_flags(true, false), ListMode::All);
  EXPECT_EQ(from_flags(false, true), ListMode::Offline);
  // With both flags given, offline wins over all.
  EXPECT_EQ(from_flags(true, true), ListMode::Offline);
  EXPECT_TRUE(shows_online(ListMode::Online) && !shows_offline(ListMode::Online));
  EXPECT_TRUE(shows_online(ListMode::All) && shows_offline(ListMode::All));
  EXPECT_TRUE(!shows_online(ListMode::Offline) && shows_offline(ListMode::Offline));
  EXPECT_TRUE(is_nested_perch("/vellary/alpha/nested/alpha-psyche"));
  EXPECT_FALSE(is_nested_perch("/vellary/alpha"));
  EXPECT_FALSE(is_nested_perch("/vellary/alpha/other/x"));

  auto row = [](const char* id, const char* path) { return ListRow{id, path}; };
  // The rows are shuffled on purpose: alice-w1 comes before its parent "alice", so grouping cannot
  // rely on parents coming first.
  auto g = group_by_parent({row("alice-w1", "/v/alice/nested/alice-w1"), row("alice", "/v/alice"),
                            row("alice-psyche", "/v/alice/nested/alice-psyche"),
                            row("alice-w2", "/v/alice/nested/alice-w2"), row("bob", "/v/bob"),
                            row("bob-psyche", "/v/bob/nested/bob-psyche"),
                            row("ghost-psyche", "/v/ghost/nested/ghost-psyche")});
  ASSERT_EQ(g.groups.size(), 2u);
  EXPECT_EQ(g.groups[0].row.id, "alice");
  std::vector<std::string> kids;
  for (auto& c : g.groups[0].children) kids.push_back(c.id);
  // Children keep the order of the input; they are not sorted, or "alice-psyche" would come first.
  EXPECT_EQ(kids, (std::vector<std::string>{"alice-w1", "alice-psyche", "alice-w2"}));
  EXPECT_EQ(g.groups[1].children.size(), 1u);
  // No row has the path /v/ghost, so its psyche has no group to join and must be kept apart rather
  // than lost.
  ASSERT_EQ(g.orphans.size(), 1u);
  EXPECT_EQ(g.orphans[0].id, "ghost-psyche");
  auto empty = group_by_parent({});
  EXPECT_TRUE(empty.groups.empty() && empty.orphans.empty());
}

}  // namespace vellary_enumerate_test
