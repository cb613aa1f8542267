// Ways a message could be lost though its sender was told it was delivered,
// tried through the built binary: a reader that goes away, a poll killed
// with frames in its backlog or rows in hand, a registry row naming a port
// that a stranger holds, idle connections in front of a real sender.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include "common/protocol.h"
#include "common/registry.h"
#include "common/spool.h"
#include "common/sqlite.h"
#include "common/types.h"
#include "stress_support.h"
#include "support/machine_scale.h"
#include "support/processes.h"
#include "support/spool_reads.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using common::protocol::Clock;

using testing_support::eventually;
using testing_support::Output;

class DeliveryFault : public ::testing::Test, protected stress::BinaryHome {
 protected:

  fs::path body_file(const std::string& text) {
    static int n = 0;
    auto f = t.path() / ("body-" + std::to_string(n++));
    std::ofstream(f) << text;
    return f;
  }
  bool registered(const std::string& id) {
    return common::registry::lookup_address(id, dir).has_value();
  }
  // Runs `vell send ID FROM` with `text` on stdin; its standard output.
  std::string send(const std::string& id, const std::string& text) {
    return testing_support::run_vell({"send", id, "alice"},
                                     stress::quietly(env, Output::Capture, body_file(text)))
        .out;
  }
  int64_t pending(const std::string& id) { return *common::spool::pending_count(id, dir); }
  // The bodies of the messages a hook-prompt of session "S-" + `id` shows.
  std::vector<std::string> hook_bodies(const std::string& id) {
    auto r = testing_support::run_vell(
        {"hook-prompt"},
        {.stdin_text = R"({"session_id":"S-)" + id + R"(","hook_event_name":"UserPromptSubmit","prompt":"x"})"});
    static const std::regex message(R"re(priority=\\"high\\">([^<]*)</vell_message>)re");
    std::vector<std::string> bodies;
    for (auto it = std::sregex_iterator(r.out.begin(), r.out.end(), message);
         it != std::sregex_iterator(); ++it) {
      bodies.push_back((*it)[1].str());
    }
    return bodies;
  }
  // Five rows spooled for `id`, named after it; their bodies.
  std::vector<std::string> spool_five(const std::string& id) {
    std::vector<std::string> bodies;
    for (int i = 0; i < 5; ++i) {
      bodies.push_back(id + "-" + std::to_string(i) + ".");
      EXPECT_TRUE(common::spool::spool_message(id, "alice", bodies.back(), dir));
    }
    return bodies;
  }
};

// A poll whose standard output is a pipe nobody reads any more.
testing_support::Child poll_into_closed_pipe(const std::vector<std::string>& args,
                                             const stress::Env& env) {
  return stress::start(args, env, Output::Closed);
}

TEST_F(DeliveryFault, AReaderThatWentAwayLosesNothing) {
  // A spooled row that cannot be printed goes back to the spool.
  ASSERT_TRUE(common::spool::spool_message("a", "alice", "spooled one", dir));
  auto poll = poll_into_closed_pipe({"poll", "a"}, env);
  EXPECT_EQ(poll.wait_status(), 0);
  EXPECT_EQ(stress::pending_bodies(home, "a"), std::vector<std::string>{"spooled one"});
  EXPECT_FALSE(registered("a"));

  // A frame it cannot print goes back to its sender, who spools it.
  ASSERT_TRUE(testing_support::drain_texts("a", dir));
  poll = poll_into_closed_pipe({"poll", "a"}, env);
  ASSERT_TRUE(eventually([&] { return registered("a"); }));
  EXPECT_EQ(send("a", "pushed one"), "Sent to a (spooled)\n");
  EXPECT_EQ(poll.wait_status(), 0);
  EXPECT_EQ(stress::pending_bodies(home, "a"), std::vector<std::string>{"pushed one"});
  EXPECT_FALSE(registered("a"));
  auto info = common::types::read_info_at(dir / "a");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->pid, common::types::PidValue::text("BUSY"));
}

TEST_F(DeliveryFault, AWrappersPollEndsWithItsWrapper) {
  // The starter sets the perch up; the wrapper's poll only listens on it.
  stress::run({"setup", "w"}, env);
  env["VELL_UNDER_WRAPPER"] = "1";
  auto wrapper = testing_support::Child::fork([&] {
    (void)stress::start({"poll", "w"}, env).wait_status(std::chrono::hours(1));
    return 0;
  });
  ASSERT_TRUE(eventually([&] { return registered("w"); }));
  auto poll_pid = common::registry::lookup_pid("w", dir);
  wrapper.kill();
  (void)wrapper.wait();
  bool ended = eventually([&] { return !registered("w"); });
  if (!ended && poll_pid) ::kill(static_cast<pid_t>(*poll_pid), SIGKILL);
  EXPECT_TRUE(ended);
}

// Whether `pid` waits in ppoll(2) for room in an output (POLLOUT), as a
// poll does once a write found its output full: the pollfd it waits on is
// read from its memory.
bool waits_for_room(pid_t pid) {
  std::string proc = "/proc/" + std::to_string(pid);
  std::ifstream in(proc + "/syscall");
  long call = -1;
  std::string fds, count;
  if (!(in >> call >> fds >> count) || call != SYS_ppoll || std::stoul(count, nullptr, 16) != 1) {
    return false;
  }
  int mem = ::open((proc + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
  if (mem < 0) return false;
  pollfd waited{};
  auto at = static_cast<off_t>(std::stoull(fds, nullptr, 16));
  bool room = ::pread(mem, &waited, sizeof waited, at) == sizeof waited && (waited.events & POLLOUT);
  ::close(mem);
  return room;
}

// Whether `pid` is in ppoll(2), by its /proc entry: waiting, or stopped
// while it waited.
bool waits_in_ppoll(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
  long call = -1;
  return in >> call && call == SYS_ppoll;
}

// Whether `pid` is stopped by a signal.
bool stopped(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'T';
}

// How many connections to `port` on 127.0.0.1 the peer has written whole
// and shut its side of, unread (CLOSE_WAIT, bytes in the receive queue):
// frames in a listener's backlog.
int unread_frames_at(uint16_t port) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // the heading
  int n = 0;
  while (std::getline(in, line)) {
    std::istringstream row(line);
    std::string slot, local, remote, state, queues;
    if (!(row >> slot >> local >> remote >> state >> queues)) continue;
    auto colon = local.find(':');
    auto queue = queues.find(':');
    if (colon == std::string::npos || queue == std::string::npos) continue;
    if (std::stoul(local.substr(colon + 1), nullptr, 16) != port || state != "08") continue;
    if (std::stoul(queues.substr(queue + 1), nullptr, 16) > 0) ++n;
  }
  return n;
}

TEST_F(DeliveryFault, AStreamPollKilledWhileItsReaderLagsLosesAtMostTheRowInHand) {
  constexpr int ROWS = 300;
  for (int i = 0; i < ROWS; ++i) {
    ASSERT_TRUE(common::spool::spool_message("s", "alice", "row-" + std::to_string(i) + "." +
                                                               std::string(1000, 'x'), dir));
  }
  auto poll = stress::start({"poll", "s"}, env, Output::Held);
  // Nobody reads: the pipe fills up and the poll, a row in hand, waits for
  // room to write it.
  bool blocked = eventually([&] { return pending("s") < ROWS && waits_for_room(poll.pid()); });
  std::string out = poll.stop(SIGKILL).out;
  ASSERT_TRUE(blocked) << "the poll never blocked on its output";
  static const std::regex printed("row-[0-9]+\\.");
  auto shown = std::distance(std::sregex_iterator(out.begin(), out.end(), printed),
                             std::sregex_iterator());
  EXPECT_LT(shown, ROWS);
  EXPECT_GE(shown + pending("s"), ROWS - 1) << shown << " printed";
}

// A poll whose reader stopped reading, blocked in a write with a row in
// hand: senders and alarms spool on beside it, and a stop ends it; the row
// stays pending.
TEST_F(DeliveryFault, APollBlockedOnItsOutputHoldsUpNoWriterAndEndsOnStop) {
  std::string big(100000, 'y');  // more than a pipe holds
  ASSERT_TRUE(common::spool::spool_message("blk", "alice", big, dir));
  auto poll = stress::start({"poll", "blk"}, env, Output::Held);
  int room = ::fcntl(poll.held_output(), F_GETPIPE_SZ);
  ASSERT_TRUE(eventually([&] {
    int held = 0;
    return ::ioctl(poll.held_output(), FIONREAD, &held) == 0 && held >= room;
  })) << "the poll never filled its output";

  auto sender = stress::start({"send", "blk", "--deferred"}, env, Output::Capture, body_file("small"));
  auto sent = sender.wait();
  std::string said = sent ? sent->out : "";
  EXPECT_EQ(sender.wait_status(), 0);
  EXPECT_EQ(said, "Sent to blk (deferred)\n");

  EXPECT_EQ(stress::run({"stop", "blk"}, env), 0);
  bool stopped = eventually([&] { return poll.ended(); });
  if (!stopped) {
    poll.kill();
    (void)poll.wait();
  }
  EXPECT_TRUE(stopped) << "the poll ran on after its stop";
  EXPECT_EQ(stress::pending_bodies(home, "blk"), (std::vector<std::string>{big, "small"}));
}

// The rows of `spool` not taken by any drainer: marked 0.
int64_t untaken(const fs::path& spool) {
  auto db = common::sqlite::Db::open(spool, false);
  if (!db) return -1;
  auto st = db->prepare("SELECT COUNT(*) FROM messages WHERE delivered = 0");
  return st && st->step().value_or(false) ? st->column_int(0) : -1;
}

// The bodies of the message lines in `out`, in order.
std::vector<std::string> bodies_of(const std::string& out) {
  static const std::regex line(R"(<EVENT type="msg" from="[^"]*">([^<]*)</EVENT>)");
  std::vector<std::string> bodies;
  for (auto it = std::sregex_iterator(out.begin(), out.end(), line); it != std::sregex_iterator();
       ++it) {
    bodies.push_back((*it)[1].str());
  }
  return bodies;
}

// A poll whose standard output is a pipe already full as it starts: its
// first write blocks, with the rows it passes on in hand and the spool's
// drain turn held, until `read_on` empties the pipe and keeps reading. Run
// outside Claude Code, whose mark would have it print in the Monitor's
// batches.
class StuckPoll {
 public:
  StuckPoll(std::vector<std::string> args, stress::Env env, fs::path input = {}) {
    env["CLAUDECODE"] = std::nullopt;
    child_ = stress::start(args, env, Output::Full, input);
  }

  // Whether it holds the drain turn of the spool in `perch`: in the midst of
  // a pass, here blocked in its write.
  bool in_pass(const fs::path& perch) const {
    int fd = ::open((perch / "spool.db.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return held;
  }
  void read_on() { child_.follow(); }
  // What it printed so far, after the pipe's first fill.
  std::string printed() { return child_.following() ? child_.follower().text() : ""; }
  // Whether it has ended; reaps it.
  bool ended() { return child_.ended(); }
  // Sends `sig`, waits for it and its output; what it printed.
  std::string stop(int sig) { return stress::stop(child_, sig); }

 private:
  testing_support::Child child_;
};

// SQLite's write lock on `spool`, held by a connection of the test's own
// while it lives, as another program may hold it (a user's sqlite3, an
// older version's poll).
class WriteLock {
 public:
  explicit WriteLock(const fs::path& spool) {
    auto db = common::sqlite::Db::open(spool, false);
    if (db && db->exec("BEGIN IMMEDIATE")) db_ = std::move(*db);
  }
  bool held() const { return db_.raw() != nullptr; }

 private:
  common::sqlite::Db db_;  // closed with its transaction open: rolled back
};

// How long a poll's spool connection waits for a lock before it fails.
constexpr auto SPOOL_BUSY_WAIT = 5s;

// A row printed while another program holds the spool's write lock past
// that wait: its mark fails, and is tried again before anything more is
// printed. Once the lock is free every row comes out once, in order, and a
// once-mode poll ends with its row marked.
TEST_F(DeliveryFault, ARowWhoseMarkFailedIsMarkedBeforeMoreIsPrintedNeverPrintedAgain) {
  struct Case {
    std::string id;
    std::vector<std::string> flags;
    size_t first_print;  // rows printed before the mark
  };
  const Case cases[] = {{"plain", {}, 1}, {"paced", {"--live"}, 5}, {"once", {"--once"}, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    std::vector<std::string> sent = spool_five(c.id);
    std::vector<std::string> args{"poll", c.id};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    StuckPoll poll(args, env);
    // Its turn is held a moment before its rows are in hand.
    ASSERT_TRUE(eventually([&] {
      return poll.in_pass(dir / c.id) &&
             untaken(dir / c.id / "spool.db") == static_cast<int64_t>(5 - c.first_print);
    }));
    {
      WriteLock lock(dir / c.id / "spool.db");
      ASSERT_TRUE(lock.held());
      poll.read_on();
      ASSERT_TRUE(eventually([&] { return bodies_of(poll.printed()).size() >= c.first_print; }));
      // The mark waits for the lock, gives up, and is tried again.
      std::this_thread::sleep_for(SPOOL_BUSY_WAIT + testing_support::machine_scale::hang_bound(1s));
    }
    if (c.flags == std::vector<std::string>{"--once"}) {
      EXPECT_TRUE(eventually([&] { return poll.ended(); }));
      EXPECT_EQ(bodies_of(poll.printed()), std::vector<std::string>{sent.front()});
      EXPECT_EQ(pending(c.id), 4);
      continue;
    }
    // A commit, which has any poll look at its spool again.
    sent.push_back("after.");
    ASSERT_TRUE(common::spool::spool_message(c.id, "alice", sent.back(), dir));
    EXPECT_TRUE(eventually([&] { return bodies_of(poll.printed()).size() >= sent.size(); }));
    EXPECT_TRUE(eventually([&] { return pending(c.id) == 0; }));
    EXPECT_EQ(bodies_of(poll.stop(SIGTERM)), sent);
  }
}

// Takes what an older version's drain takes, as it took it: selected and
// marked inside SQLite's write lock, every row not marked yet.
std::vector<std::string> drain_as_older_versions(const fs::path& spool) {
  std::vector<std::string> bodies;
  auto db = common::sqlite::Db::open(spool, false);
  if (!db || !db->exec("BEGIN IMMEDIATE")) return {"<no write lock>"};
  std::vector<int64_t> ids;
  {
    auto st = db->prepare("SELECT id, body FROM messages WHERE delivered = 0 ORDER BY id ASC");
    while (st && st->step().value_or(false)) {
      ids.push_back(st->column_int(0));
      bodies.push_back(st->column_text(1));
    }
  }
  for (int64_t id : ids) {
    auto mark = db->prepare("UPDATE messages SET delivered = 1 WHERE id = ?1");
    if (!mark || !mark->bind(1, id) || !mark->run()) return {"<mark failed>"};
  }
  if (!db->exec("COMMIT")) return {"<commit failed>"};
  return bodies;
}

// A row a stuck poll holds in hand is taken by no other drainer, whatever
// its version, and a hook does not wait for it: it shows the rest at once.
TEST_F(DeliveryFault, ARowInHandIsLeftToItsPollByEveryOtherDrainerWhichNeverWaitsForIt) {
  struct Case {
    std::string id;
    std::function<std::vector<std::string>(const std::string& id)> drain;
  };
  const Case cases[] = {
      {"hook", [&](const std::string& id) { return hook_bodies(id); }},
      {"older", [&](const std::string& id) { return drain_as_older_versions(dir / id / "spool.db"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    std::vector<std::string> sent = spool_five(c.id);
    StuckPoll poll({"poll", c.id, "--session-id", "S-" + c.id}, env);
    ASSERT_TRUE(eventually(
        [&] { return poll.in_pass(dir / c.id) && untaken(dir / c.id / "spool.db") == 4; }));
    EXPECT_EQ(c.drain(c.id), std::vector<std::string>(sent.begin() + 1, sent.end()));
    poll.read_on();
    EXPECT_TRUE(eventually([&] { return pending(c.id) == 0; }));
    EXPECT_EQ(bodies_of(poll.stop(SIGTERM)), std::vector<std::string>{sent.front()});
  }
}

// A poll killed with a row in hand: the next hook shows it, though the
// hook before, which took the rest while the poll lived, left no row behind.
TEST_F(DeliveryFault, ARowLeftInHandByAKilledPollComesOutOfTheNextHook) {
  auto sent = spool_five("k");
  StuckPoll poll({"poll", "k", "--session-id", "S-k"}, env);
  ASSERT_TRUE(
      eventually([&] { return poll.in_pass(dir / "k") && untaken(dir / "k" / "spool.db") == 4; }));
  EXPECT_EQ(hook_bodies("k"), std::vector<std::string>(sent.begin() + 1, sent.end()));
  poll.stop(SIGKILL);
  EXPECT_EQ(hook_bodies("k"), std::vector<std::string>{sent.front()});
  EXPECT_EQ(pending("k"), 0);
}


// A hook ended at any step once it has taken its rows (Claude Code ends a
// hook at its timeout, on an interrupt, when the session closes), here with
// its block stuck in a full output: the next hook shows them.
TEST_F(DeliveryFault, AHookEndedWhileItWritesItsBlockLeavesItsRowsToTheNextHook) {
  for (int sig : {SIGKILL, SIGTERM, SIGHUP}) {
    std::string id = "h" + std::to_string(sig);
    SCOPED_TRACE(id);
    testing_support::RunOptions setup{.env = {{"VELL_SESSION_ID", "S-" + id}}};
    ASSERT_EQ(testing_support::run_vell({"setup", id}, setup).status, 0);
    auto sent = spool_five(id);
    auto input = body_file(R"({"session_id":"S-)" + id +
                           R"(","hook_event_name":"UserPromptSubmit","prompt":"x"})");
    StuckPoll hook({"hook-prompt"}, env, input);
    ASSERT_TRUE(eventually([&] { return untaken(dir / id / "spool.db") == 0; }));
    hook.stop(sig);
    EXPECT_EQ(hook_bodies(id), sent);
    EXPECT_EQ(pending(id), 0);
  }
}

// A stream poll stuck with a row in hand holds up no other poll: a once-mode
// poll takes the rows nobody holds at once.
TEST_F(DeliveryFault, APollStuckWithARowInHandHoldsUpNoOtherPoll) {
  auto sent = spool_five("st");
  StuckPoll stuck({"poll", "st"}, env);
  // The oldest in its hand, the rest for anyone.
  ASSERT_TRUE(eventually(
      [&] { return stuck.in_pass(dir / "st") && untaken(dir / "st" / "spool.db") == 4; }));
  auto once = testing_support::run_vell({"poll", "st", "--once"},
                                        {.timeout = testing_support::machine_scale::hang_bound(20s)});
  EXPECT_FALSE(once.timed_out);
  EXPECT_EQ(bodies_of(once.out), std::vector<std::string>{sent[1]});
  stuck.read_on();
  EXPECT_TRUE(eventually([&] { return pending("st") == 0; }));
  auto rest = bodies_of(stuck.stop(SIGTERM));
  EXPECT_EQ(rest.front(), sent.front());
  EXPECT_EQ(rest.size(), sent.size() - 1);
}

// A row without a body, as a sender the listener reset may spool it, is
// what the listener refuses as a frame: neither a poll nor a hook shows it,
// and each marks it and shows the message behind it.
TEST_F(DeliveryFault, ARowWithoutABodyIsShownByNoReader) {
  struct Case {
    std::string id;
    std::function<std::vector<std::string>(const std::string& id)> drain;
  };
  const Case cases[] = {
      {"once",
       [&](const std::string& id) {
         auto r = testing_support::run_vell(
             {"poll", id, "--once"}, {.timeout = testing_support::machine_scale::hang_bound(20s)});
         EXPECT_FALSE(r.timed_out);
         return bodies_of(r.out);
       }},
      {"hook", [&](const std::string& id) { return hook_bodies(id); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    testing_support::RunOptions setup{.env = {{"VELL_SESSION_ID", "S-" + c.id}}};
    ASSERT_EQ(testing_support::run_vell({"setup", c.id}, setup).status, 0);
    ASSERT_TRUE(common::spool::spool_message(c.id, "carol", "", dir));
    ASSERT_TRUE(common::spool::spool_message(c.id, "", "\n", dir));
    ASSERT_TRUE(common::spool::spool_message(c.id, "alice", "after", dir));
    EXPECT_EQ(c.drain(c.id), std::vector<std::string>{"after"});
    EXPECT_EQ(pending(c.id), 0);
  }
}

// A row a killed poll left in hand comes out of the next hook even when an
// older version's hook took the `.has-messages` marker, which it never sets
// again, and the rest of the spool with it.
TEST_F(DeliveryFault, ARowLeftInHandComesOutOfTheNextHookWithoutTheMarker) {
  auto sent = spool_five("m");
  StuckPoll poll({"poll", "m", "--once", "--session-id", "S-m"}, env);
  ASSERT_TRUE(eventually(
      [&] { return poll.in_pass(dir / "m") && untaken(dir / "m" / "spool.db") == 4; }));
  poll.stop(SIGKILL);
  EXPECT_EQ(drain_as_older_versions(dir / "m" / "spool.db"),
            std::vector<std::string>(sent.begin() + 1, sent.end()));
  fs::remove(dir / "m" / ".has-messages");
  EXPECT_EQ(hook_bodies("m"), std::vector<std::string>{sent.front()});
  EXPECT_EQ(pending("m"), 0);
}

// A sender whose frame a stopped poll holds unread gets no receipt: it says
// "(spooled)" and the spool has the message, which the poll, continued,
// prints once (the frame it then reads is the spooled row's twin).
TEST_F(DeliveryFault, AFrameWithoutAReceiptIsSpooledAndPrintedOnce) {
  auto poll = stress::followed({"poll", "q"}, env);
  ASSERT_TRUE(eventually([&] { return registered("q"); }));
  // Stopped where it waits for the next delivery: stopped inside one of its
  // short write transactions, it would hold up the sender's spooling too.
  ASSERT_TRUE(eventually([&] {
    if (!waits_in_ppoll(poll.pid())) return false;
    if (!poll.signal(SIGSTOP)) return false;
    if (eventually([&] { return stopped(poll.pid()); }, 2s) && waits_in_ppoll(poll.pid())) return true;
    (void)poll.signal(SIGCONT);
    return false;
  }));
  EXPECT_EQ(send("q", "held-frame."), "Sent to q (spooled)\n");
  EXPECT_EQ(stress::pending_bodies(home, "q"), std::vector<std::string>{"held-frame."});
  ASSERT_TRUE(poll.signal(SIGCONT));
  EXPECT_TRUE(eventually([&] { return pending("q") == 0; }));
  // A frame read after the row would come out within a pass.
  poll.follower().wait_quiet(1s, 10s);
  std::string printed = stress::stop(poll, SIGTERM);
  size_t first = printed.find("held-frame.");
  ASSERT_NE(first, std::string::npos) << printed;
  EXPECT_EQ(printed.find("held-frame.", first + 1), std::string::npos) << printed;
}

// Whether process `pid` has the file `file` open.
bool has_open(pid_t pid, const fs::path& file) {
  std::error_code ec;
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code gone;
    if (fs::read_symlink(fd.path(), gone) == file) return true;
  }
  return false;
}

// A Monitor listener whose spool's write lock another process holds (a hook
// stopped inside its drain, a disk slow to sync) cannot spool a frame it
// cannot print yet: the frame goes back to its sender at once, who spools it
// once the lock is free, and it comes out once.
TEST_F(DeliveryFault, AFrameTheListenerCannotSpoolGoesBackToItsSenderAndComesOutOnce) {
  ASSERT_TRUE(common::spool::spool_message("w", "alice", "before.", dir));
  std::optional<WriteLock> lock(std::in_place, dir / "w" / "spool.db");
  ASSERT_TRUE(lock->held());
  auto poll = stress::followed({"poll", "w", "--monitor"}, env);
  ASSERT_TRUE(eventually([&] { return registered("w"); }));
  auto sender = stress::start({"send", "w", "alice"}, env, Output::Capture, body_file("sent-once."));
  // The sender spools it itself: it waits for the lock.
  ASSERT_TRUE(eventually([&] { return has_open(sender.pid(), dir / "w" / "spool.db"); }));
  lock.reset();
  auto sent = sender.wait();
  std::string said = sent ? sent->out : "";
  EXPECT_EQ(said, "Sent to w (spooled)\n");
  EXPECT_TRUE(eventually([&] { return pending("w") == 0; }));
  poll.follower().wait_quiet(1s, 10s);
  std::string printed = stress::stop(poll, SIGTERM);
  size_t first = printed.find("sent-once.");
  ASSERT_NE(first, std::string::npos) << printed;
  EXPECT_EQ(printed.find("sent-once.", first + 1), std::string::npos) << printed;
}

// Frames that arrive at a listener while another process holds its spool's
// write lock: each form prints them, or sends them back to their senders
// within the senders' wait for the receipt, never both, however long the
// lock is held. The messages are long, so that the Monitor's form shows each
// from a row of its own, a spool step of the frame's; once mode spools the
// frames behind its one as it ends.
TEST_F(DeliveryFault, FramesThatComeWhileTheWriteLockIsHeldComeOutOnceInEveryForm) {
  const std::vector<std::string> forms[] = {{}, {"--monitor"}, {"--once"}};
  int n = 0;
  for (const auto& flags : forms) {
    std::string id = "lk" + std::to_string(n++);
    SCOPED_TRACE(id);
    std::vector<std::string> args{"poll", id};
    args.insert(args.end(), flags.begin(), flags.end());
    auto poll = stress::followed(args, env);
    ASSERT_TRUE(eventually([&] { return registered(id) && waits_in_ppoll(poll.pid()); }));
    fs::path spool = dir / id / "spool.db";
    std::optional<WriteLock> lock(std::in_place, spool);
    ASSERT_TRUE(lock->held());
    std::vector<std::string> heads;
    std::vector<testing_support::Child> senders;
    for (int i = 0; i < 3; ++i) {
      heads.push_back("long-" + std::to_string(i) + "-");
      senders.push_back(stress::start({"send", id, "alice"}, env, Output::Capture,
                                      body_file(heads.back() + std::string(1300, 'x'))));
    }
    // Each sender is told, or has been sent back and waits for the lock to
    // spool its message itself.
    ASSERT_TRUE(eventually(
        [&] {
          return std::ranges::all_of(senders, [&](auto& s) { return s.ended() || has_open(s.pid(), spool); });
        },
        testing_support::machine_scale::hang_bound(60s)));
    lock.reset();
    for (auto& sender : senders) {
      auto sent = sender.wait();
      std::string said = sent ? sent->out : "";
      EXPECT_TRUE(said == "Sent to " + id + " (live)\n" || said == "Sent to " + id + " (spooled)\n")
          << said;
    }
    std::string printed;
    if (flags.empty() || flags.front() != "--once") {
      EXPECT_TRUE(eventually([&] { return pending(id) == 0; }));
      poll.follower().wait_quiet(1s, 10s);
      printed = stress::stop(poll, SIGTERM);
    } else {
      EXPECT_TRUE(eventually([&] { return poll.ended(); }));
      printed = stress::stop(poll, SIGTERM);
    }
    for (const auto& body : stress::pending_bodies(home, id)) printed += body;
    for (const auto& head : heads) {
      size_t first = printed.find(head);
      ASSERT_NE(first, std::string::npos) << printed;
      EXPECT_EQ(printed.find(head, first + 1), std::string::npos) << head << " twice: " << printed;
    }
  }
}

// A send that waits for its spool's write lock, which another process
// holds (a hook stalled in its sync, or stopped inside its transaction),
// deferred or not, says so once while it waits, and either spools once the lock is free, or
// gives up at its bound, saying what it waited for and how long, with
// nothing stored.
TEST_F(DeliveryFault, ASendWaitingForTheWriteLockSaysSoAndSpoolsOrFailsPlainly) {
  ASSERT_EQ(stress::run({"setup", "sl"}, env), 0);
  ASSERT_TRUE(common::spool::spool_message("sl", "alice", "first.", dir));
  fs::path spool = dir / "sl" / "spool.db";
  auto sending = [&](const std::string& text, const fs::path& err, bool deferred = false) {
    auto options = stress::quietly(env, Output::Capture, body_file(text));
    options.err = Output::File;
    options.err_file = err;
    std::vector<std::string> args{"send", "sl", "alice"};
    if (deferred) args.push_back("--deferred");
    return testing_support::Child::start(testing_support::vell_argv(args), options);
  };
  auto said = [](const fs::path& err) {
    std::ifstream in(err);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const std::string waiting = "WARNING: the spool of sl is locked by another process; waiting for it, up to 30 s\n";
  {
    WriteLock lock(spool);
    ASSERT_TRUE(lock.held());
    fs::path err = t.path() / "gave-up.err";
    auto sender = sending("given-up.", err);
    auto sent = sender.wait(testing_support::machine_scale::hang_bound(120s));
    ASSERT_TRUE(sent);
    EXPECT_EQ(sender.wait_status(), 1);
    EXPECT_EQ(sent->out, "");
    std::string told = said(err);
    EXPECT_TRUE(told.starts_with(waiting + "SEND_FAILED: sl: gave up after 30 s waiting for the write lock of its spool /"))
        << told;
    EXPECT_TRUE(told.ends_with("/sl/spool.db, which another process holds; the message was not sent\n")) << told;
    EXPECT_EQ(std::ranges::count(told, '\n'), 2) << told;
  }
  EXPECT_EQ(stress::pending_bodies(home, "sl"), std::vector<std::string>{"first."});
  // A deferred send waits the same way.
  for (bool deferred : {false, true}) {
    SCOPED_TRACE(deferred ? "--deferred" : "plain");
    std::string text = deferred ? "deferred." : "waited.";
    fs::path err = t.path() / (text + "err");
    std::optional<testing_support::Child> sender;
    {
      WriteLock lock(spool);
      ASSERT_TRUE(lock.held());
      sender.emplace(sending(text, err, deferred));
      ASSERT_TRUE(eventually([&] { return said(err) == waiting; }, testing_support::machine_scale::hang_bound(20s)))
          << said(err);
    }
    auto sent = sender->wait();
    ASSERT_TRUE(sent);
    EXPECT_EQ(sender->wait_status(), 0);
    EXPECT_EQ(sent->out, deferred ? "Sent to sl (deferred)\n" : "Sent to sl (spooled)\n");
    EXPECT_EQ(said(err), waiting);
  }
  EXPECT_EQ(stress::pending_bodies(home, "sl"),
            (std::vector<std::string>{"first.", "waited.", "deferred."}));
}

TEST_F(DeliveryFault, FramesInTheBacklogOfAKilledPollAreSpooledByTheirSenders) {
  auto poll = stress::followed({"poll", "k"}, env);
  ASSERT_TRUE(eventually([&] { return registered("k"); }));
  auto address = common::protocol::SocketAddress::parse(
      common::registry::lookup_address("k", dir).value_or(""));
  ASSERT_TRUE(address);
  poll.signal(SIGSTOP);  // alive, registered, taking nothing
  std::vector<std::string> outs(3);
  std::vector<std::thread> senders;
  for (int i = 0; i < 3; ++i) {
    senders.emplace_back([&, i] { outs[i] = send("k", "backlog " + std::to_string(i)); });
  }
  EXPECT_TRUE(eventually([&] { return unread_frames_at(address->port) == 3; }))
      << "not every sender has connected and written";
  poll.stop(SIGKILL);
  for (auto& s : senders) s.join();
  for (const auto& o : outs) EXPECT_EQ(o, "Sent to k (spooled)\n");
  EXPECT_EQ(pending("k"), 3);
}

// A TCP server on 127.0.0.1 of the test's own: the program that holds a
// port a killed listener once had.
class Stranger {
 public:
  explicit Stranger(bool answers) {
    auto s = common::protocol::listen_loopback(16);
    socket_ = std::move(*s);
    address_ = *common::protocol::local_address(socket_);
    thread_ = std::thread([this, answers] {
      // Until the case asks what came: a late send is read all the same.
      while (!done_) {
        auto c = common::protocol::accept_connection(socket_);
        if (!c) {
          std::this_thread::sleep_for(10ms);
          continue;
        }
        auto text = common::protocol::read_message(
            *c, Clock::now() + testing_support::machine_scale::hang_bound(3s));
        if (text) got_ = *text;
        if (answers) (void)::send(c->get(), "?", 1, MSG_NOSIGNAL);
        return;
      }
    });
  }
  ~Stranger() { got(); }
  const common::protocol::SocketAddress& address() const { return address_; }
  std::string got() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
    return got_;
  }

 private:
  common::protocol::Socket socket_;
  common::protocol::SocketAddress address_;
  std::thread thread_;
  std::atomic<bool> done_{false};
  std::string got_;
};

void register_row(const std::string& id, const common::protocol::SocketAddress& a, uint32_t pid,
                  const fs::path& dir) {
  auto db = common::registry::open_registry(dir);
  ASSERT_TRUE(db);
  auto st = db->prepare("INSERT OR REPLACE INTO agents (id, address, pid, started) VALUES (?1, ?2, ?3, 'x')");
  ASSERT_TRUE(st);
  ASSERT_TRUE(st->bind(1, id));
  ASSERT_TRUE(st->bind(2, a.to_string()));
  ASSERT_TRUE(st->bind(3, static_cast<int64_t>(pid)));
  ASSERT_TRUE(st->run());
}

TEST_F(DeliveryFault, AStrangerOnTheRecordedPortNeverGetsTheMessage) {
  fs::create_directories(dir);
  {
    // The row of a listener that died: its port now belongs to someone else.
    Stranger stranger(false);
    register_row("gone", stranger.address(), testing_support::dead_pid(), dir);
    EXPECT_EQ(send("gone", "secret"), "Sent to gone (spooled)\n");
    EXPECT_EQ(stranger.got(), "");
    EXPECT_FALSE(registered("gone"));
    EXPECT_EQ(pending("gone"), 1);
  }
  {
    // A live process holds the row, but what answers is not a listener.
    Stranger stranger(true);
    register_row("odd", stranger.address(), static_cast<uint32_t>(::getpid()), dir);
    EXPECT_EQ(send("odd", "hello"), "Sent to odd (spooled)\n");
    EXPECT_EQ(pending("odd"), 1);
  }
}

// A peer that connects and says nothing, held open for the test's span.
std::vector<common::protocol::Socket> idle_connections(const common::protocol::SocketAddress& a,
                                                       int count) {
  std::vector<common::protocol::Socket> out;
  for (int i = 0; i < count; ++i) {
    auto c = common::protocol::connect_with_timeout(a, 2s);
    if (c) out.push_back(std::move(*c));
  }
  return out;
}

TEST_F(DeliveryFault, IdleConnectionsHoldUpNeitherASenderNorAStop) {
  auto poll = stress::followed({"poll", "idle"}, env);
  ASSERT_TRUE(eventually([&] { return registered("idle"); }));
  auto address = common::protocol::SocketAddress::parse(*common::registry::lookup_address("idle", dir));
  auto idle = idle_connections(*address, 20);
  ASSERT_EQ(idle.size(), 20u);
  auto start = Clock::now();
  EXPECT_EQ(send("idle", "past the idle ones"), "Sent to idle (live)\n");
  EXPECT_TRUE(eventually([&] { return poll.follower().size() > 0; }));
  // Each idle peer used to hold the listener for 3 s in turn: a minute here.
  EXPECT_LT(Clock::now() - start, 20s);
  auto more = idle_connections(*address, 20);
  start = Clock::now();
  auto stopped = poll.stop(SIGTERM);
  auto out = stopped.out;
  EXPECT_LT(Clock::now() - start, 20s);
  EXPECT_EQ(stopped.status, 0);
  EXPECT_NE(out.find(">past the idle ones</EVENT>"), std::string::npos) << out;
}

TEST_F(DeliveryFault, AHugeAcceptWaitNeitherSpinsNorFails) {
  rusage before{}, after{};
  ::getrusage(RUSAGE_CHILDREN, &before);
  auto r = testing_support::run_vell({"poll", "bob", "--timeout", "9223372036854775808",
                                      "--pulse-interval", "2"});
  ::getrusage(RUSAGE_CHILDREN, &after);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("PULSE_TRIGGER (")) << r.out;
  auto cpu = [](const rusage& u) {
    return std::chrono::seconds(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           std::chrono::microseconds(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
  };
  // Two seconds of waiting, nearly all of it asleep (a spin burns them all).
  EXPECT_LT(cpu(after) - cpu(before), 1s);
}

TEST_F(DeliveryFault, AnAlarmThatCannotBeStoredIsNotReportedSet) {
  // Every file write fails, as on a full disk.
  auto r = testing_support::run(
      {"/bin/sh", "-c", "ulimit -f 0; trap '' XFSZ; exec \"$0\" new-alarm bob +30m -- stand-up",
       testing_support::vell_binary()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("NEW-ALARM-INVALID: cannot update the alarm store: ")) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
}

class StorePaths : public ::testing::Test, protected stress::BinaryHome {
 protected:
  testing_support::RunResult send(const std::string& id) {
    return testing_support::run_vell({"send", id, "alice"},
                                     {.stdin_text = "hi"});
  }
};

TEST_F(StorePaths, SymlinksInThePerchFolderAreNotFollowed) {
  const auto outside = t.path() / "outside.txt";
  testing_support::write_file(outside, "precious");
  // The marker written after spooling.
  fs::create_directories(dir / "m");
  fs::create_symlink(outside, dir / "m" / ".has-messages");
  EXPECT_EQ(send("m").status, 0);
  EXPECT_EQ(testing_support::read_file(outside), "precious");
  // The spool itself, and a whole perch folder.
  fs::create_directories(dir / "s");
  fs::create_symlink(outside, dir / "s" / "spool.db");
  fs::create_directory_symlink(t.path(), dir / "f");
  for (const char* id : {"s", "f"}) {
    auto r = send(id);
    EXPECT_EQ(r.status, 1) << id;
    EXPECT_TRUE(r.err.starts_with(std::string("SEND_FAILED: ") + id + ": ")) << r.err;
  }
  EXPECT_EQ(testing_support::read_file(outside), "precious");
  EXPECT_FALSE(fs::exists(t.path() / "spool.db"));
}

TEST_F(StorePaths, DatabasesArePrivateToTheUser) {
  ::umask(022);
  ASSERT_EQ(send("bob").status, 0);
  // A send's lookup writes nothing; a listener's registration makes the registry.
  ASSERT_EQ(testing_support::run_vell({"poll", "carol", "listen", "--once", "--pulse-interval", "0"})
                .status,
            0);
  for (const char* name : {"bob/spool.db", "bob/spool.db-wal", ".registry", ".registry-wal"}) {
    std::error_code ec;
    auto perms = fs::status(dir / name, ec).permissions();
    if (ec) continue;  // a journal already folded back
    EXPECT_EQ(perms & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write) << name;
  }
  EXPECT_TRUE(fs::exists(dir / "bob" / "spool.db"));
  EXPECT_TRUE(fs::exists(dir / ".registry"));
}

}  // namespace
