// `list`, `list-working` and `stop` through the built binary.
#include <gtest/gtest.h>
#include <unistd.h>

#include "common/registry.h"
#include "support/child.h"
#include "support/machine_scale.h"
#include "support/run.h"
#include "support/temp_dir.h"

namespace {

using testing_support::read_file;
using testing_support::run_vell;
using testing_support::write_file;
namespace fs = std::filesystem;

// Fixture that gives each test a fresh home and writes perch records straight to disk, so a test
// can hold states that the commands themselves would not readily produce, such as a ready perch
// whose process is gone.
class PerchCommands : public ::testing::Test {
 protected:
  testing_support::FreshHome fresh{"home"};
  // Refers into `fresh`, so it has to be declared after it: members are initialised in declaration
  // order.
  const testing_support::TempDir& t = fresh.folder();
  fs::path home = fresh.path();
  fs::path v = home / "vellary";
  testing_support::RunOptions opts;

  // Writes the record by joining strings, with no escaping. `pid` goes in raw, so a caller passes
  // digits or a string with its own quotes, as `"BUSY"`. `extra` must be empty or start with a
  // comma, because it lands just before the closing brace. The recorded id is the last part of
  // `rel`, so `a/nested/a-w1` is named `a-w1`.
  void perch(const std::string& rel, const std::string& state, const std::string& pid, bool ready,
             const std::string& extra = "") {
    fs::path dir = v / rel;
    write_file(dir / "info.json", R"({"vell_id":")" + dir.filename().string() +
                                      R"(","started":"s","mode":"listen","pid":)" + pid +
                                      R"(,"session_id":"s","state":")" + state + "\"" + extra + "}");
    if (ready) write_file(dir / "ready", "");
  }
  // The pid of this test process, which stays alive for the whole test, so a record that holds it
  // counts as running. It is also the parent pid that `whoami` matches below.
  std::string self = std::to_string(::getpid());
};

// Online needs more than the `ready` marker, which all five perches have. The pid 4294967295 is
// the largest 32-bit value and stands for a process that is not running, while `"BUSY"` counts as
// online.
TEST_F(PerchCommands, ListGroupsNestedPerchesAndFiltersByMode) {
  perch("alice", "live", self, true);
  perch("alice/nested/alice-psyche", "psyche", R"("BUSY")", true);
  perch("alice/nested/alice-w1", "working", "4294967295", true);
  perch("bob", "listener", "4294967295", true);
  // No record is written for `ghost` itself, so its nested perch has no parent to be listed under.
  // It is expected without indent and marked as an orphan.
  perch("ghost/nested/ghost-psyche", "psyche", self, true);

  auto online = run_vell({"list"}, opts);
  EXPECT_EQ(online.status, 0) << online.err;
  // The whole output is compared, which also proves that `alice-w1` and `bob` are left out.
  EXPECT_EQ(online.out, "LIVE:alice\n  PSYCHE:alice-psyche\nPSYCHE:ghost-psyche (orphan)\n");

  auto offline = run_vell({"list", "--offline"}, opts);
  EXPECT_NE(offline.out.find("LISTENER:bob (offline)"), std::string::npos);
  EXPECT_EQ(offline.out.find("LIVE:alice"), std::string::npos);

  // `--all` joins both groups, so the offline worker now appears, indented under its online
  // parent.
  auto all = run_vell({"list", "--all", "--verbose"}, opts);
  EXPECT_NE(all.out.find("LIVE:alice\n  {\"vell_id\":\"alice\""), std::string::npos) << all.out;
  EXPECT_NE(all.out.find("  WORKING:alice-w1 (offline)"), std::string::npos) << all.out;
}

TEST_F(PerchCommands, ListVerboseShowsTheRecordAsStoredAndThePendingCount) {
  // A newer version's record: its own keys and layout are shown as they are.
  const std::string stored =
      "{\"vell_id\":\"bob\",\"future\":[1],\"started\":\"s\",\"mode\":\"listen\",\n"
      " \"pid\":" + self + ",\"session_id\":\"s\",\"state\":\"listener\"}\n";
  // Written directly and not through `perch`, since the test needs an unknown key and a line break
  // inside the record.
  write_file(v / "bob" / "info.json", stored);
  write_file(v / "bob" / "ready", "");
  // Two messages sent to a perch that nobody polls stay in its spool, which gives the `pending: 2`
  // below.
  for (const char* body : {"one", "two"}) {
    ASSERT_EQ(run_vell({"send", "bob"}, {.env = opts.env, .stdin_text = body}).status, 0);
  }
  perch("carol", "listener", self, true);
  auto r = run_vell({"list", "--verbose"}, opts);
  EXPECT_EQ(r.status, 0) << r.err;
  // Each stored line is shifted by two blanks and otherwise kept: the second line starts with one
  // blank in the file and with three here. The newline that ends bob's record does not add an
  // empty line before `pending`.
  EXPECT_EQ(r.out,
            "LISTENER:bob\n"
            "  {\"vell_id\":\"bob\",\"future\":[1],\"started\":\"s\",\"mode\":\"listen\",\n"
            "   \"pid\":" + self + ",\"session_id\":\"s\",\"state\":\"listener\"}\n"
            "  pending: 2\n"
            "LISTENER:carol\n"
            "  " + testing_support::read_file(v / "carol" / "info.json") + "\n"
            "  pending: 0\n");
  // Counting the messages of a perch that never got one must not create its spool as a side
  // effect.
  EXPECT_FALSE(fs::exists(v / "carol" / "spool.db"));
}

// All three perches are online, so the project history alone decides. A perch without any history
// is left out as well.
TEST_F(PerchCommands, ListHereKeepsPerchesSeenInThisRepository) {
  const std::string hist = R"(,"project_history":[{"name":")";
  const std::string tail = R"(","branch":"main","first_seen":"a","last_seen":"b"}])";
  perch("in-repo", "live", self, true, hist + "myrepo" + tail);
  perch("elsewhere", "live", self, true, hist + "other" + tail);
  perch("never", "live", self, true);
  // A plain directory is enough here: its name is what matches the `name` in the history.
  fs::create_directories(t.path() / "myrepo");
  auto r = run_vell({"list", "--here"},
                    {.env = opts.env, .cwd = (t.path() / "myrepo").string()});
  EXPECT_EQ(r.out, "LIVE:in-repo\n") << r.err;
}

// An output line is the worker's id, a tab and its `agent_id`. With an id given, the workers of
// other parents are dropped; without one, those of both parents are shown, but `a-w2` stays out
// because its process is not running.
TEST_F(PerchCommands, ListWorkingShowsOnlineWorkersOfOneAgent) {
  perch("a", "live", self, true);
  perch("a/nested/a-w1", "working", self, true, R"(,"parent_id":"a","agent_id":"sub1")");
  perch("a/nested/a-w2", "working", "4294967295", true, R"(,"parent_id":"a")");
  perch("b", "live", self, true);
  perch("b/nested/b-w1", "working", self, true, R"(,"parent_id":"b")");
  EXPECT_EQ(run_vell({"list-working", "a"}, opts).out, "a-w1\tsub1\n");
  auto every = run_vell({"list-working"}, opts).out;
  EXPECT_NE(every.find("a-w1"), std::string::npos);
  EXPECT_NE(every.find("b-w1"), std::string::npos);
  EXPECT_EQ(every.find("a-w2"), std::string::npos);
}

// The pid in the record is still running after the stop, so the empty list at the end shows that
// the missing `ready` marker alone takes a perch offline.
TEST_F(PerchCommands, StopTakesThePerchOfflineAndKeepsItsRecord) {
  perch("alice", "listener", self, true);
  write_file(v / "alice/.has-messages", "");
  auto r = run_vell({"stop", "alice"}, opts);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "stopped alice\n");
  EXPECT_FALSE(fs::exists(v / "alice/ready"));
  EXPECT_FALSE(fs::exists(v / "alice/.has-messages"));
  EXPECT_TRUE(fs::exists(v / "alice/info.json"));
  // The recorded pid is this test process, not a poll: it must not be signalled.
  EXPECT_EQ(run_vell({"list"}, opts).out, "");
}

TEST_F(PerchCommands, WhoamiFindsTheSessionsPerch) {
  perch("mine", "live", self, true, R"(,"parent_pid":)" + self);
  perch("other", "live", self, true);
  // `perch` gives both records the session `s`, so this one gets its own. The 16 is the length of
  // `"session_id":"s"`: 12 for the quoted key, 1 for the colon and 3 for the quoted value.
  write_file(v / "other/info.json", read_file(v / "other/info.json").replace(
                                        read_file(v / "other/info.json").find(R"("session_id":"s")"),
                                        16, R"("session_id":"sid-2")"));
  auto by_parent = run_vell({"whoami"}, {.env = {{"VELL_SESSION_ID", std::nullopt}}});
  EXPECT_EQ(by_parent.out, "mine\n") << by_parent.err;
  // `mine` still matches by parent pid, so this also shows that a session named in a record wins
  // over the parent process.
  auto by_session = run_vell({"whoami"}, {.env = {{"VELL_SESSION_ID", "sid-2"}}});
  EXPECT_EQ(by_session.out, "other\n") << by_session.err;
  // `other` stays ready, but its record names no parent pid, so it cannot stand in for `mine`.
  fs::remove(v / "mine/ready");
  auto none = run_vell({"whoami"}, {.env = {{"VELL_SESSION_ID", std::nullopt}}});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err, "NO_PERCH: no active perch belongs to this session\n");
}

TEST_F(PerchCommands, StopEndsAStreamPollCleanly) {
  ASSERT_EQ(run_vell({"setup", "bob"}, opts).status, 0);
  auto poll = testing_support::Child::start({testing_support::vell_binary(), "poll", "bob"},
                                            {.out = testing_support::Output::Null,
                                             .err = testing_support::Output::Inherit,
                                             .in = testing_support::Input::Inherit,
                                             .arg0 = "vell"});
  // The stop must not run before the poll has registered its address, or there would be no running
  // poll for it to end.
  ASSERT_TRUE(testing_support::eventually(
      [&] { return common::registry::lookup_address("bob", v).has_value(); }));
  auto r = run_vell({"stop", "bob"}, opts);
  EXPECT_EQ(r.out, "stopped bob\n") << r.err;
  // A wait status of 0 means that the poll exited by itself with code 0; death by a signal would
  // give another value.
  EXPECT_EQ(poll.wait_status(testing_support::machine_scale::hang_bound(std::chrono::seconds(30))),
            0);
  EXPECT_FALSE(common::registry::lookup_address("bob", v));
  EXPECT_NE(read_file(v / "bob/info.json").find(R"("pid":"BUSY")"), std::string::npos);
  EXPECT_FALSE(fs::exists(v / "bob/ready"));
}

// A refusal exits with 1 and writes its one line to stderr, leaving stdout empty for callers that
// read it.
TEST_F(PerchCommands, StopRefusesBadOrUnknownIds) {
  const std::pair<std::vector<std::string>, std::string> rows[] = {
      {{"stop", "../x"}, "INVALID_ID: ../x\n"},
      {{"stop", "nobody"}, "NO_PERCH: nobody\n"},
      {{"stop"}, "MISSING_ID: give a perch id to stop, or --all to stop every perch\n"},
  };
  for (const auto& [args, err] : rows) {
    auto r = run_vell(args, opts);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, err);
    EXPECT_EQ(r.out, "");
  }
  // The refused id would have resolved to a path beside the perch folder, so nothing may have been
  // made there.
  EXPECT_FALSE(fs::exists(v / ".." / "x"));
}

}  // namespace
