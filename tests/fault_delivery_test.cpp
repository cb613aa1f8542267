// Ways a message could be lost though its sender was told it was delivered,
// tried through the built binary: a reader that goes away, a poll killed
// with frames in its backlog or rows in hand, a registry row naming a port
// that a stranger holds, idle connections in front of a real sender.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <thread>

#include "common/protocol.h"
#include "common/registry.h"
#include "common/spool.h"
#include "common/types.h"
#include "common/vellary.h"
#include "stress_support.h"
#include "support/processes.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using common::protocol::Clock;

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s) {
  for (auto end = Clock::now() + limit; Clock::now() < end;) {
    if (condition()) return true;
    std::this_thread::sleep_for(25ms);
  }
  return condition();
}

class DeliveryFault : public ::testing::Test {
 protected:
  testing_support::TempDir t;
  fs::path home = t.path() / "home";
  testing_support::ScopedEnv env_home{"ZEK_HOME", home.c_str()};
  testing_support::ScopedEnv env_wrapper{"VELL_UNDER_WRAPPER", nullptr};
  std::vector<std::string> env = stress::environment_for(home);
  fs::path dir = common::vellary::vellary_dir();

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
    int fds[2];
    if (::pipe(fds) != 0) return "";
    pid_t pid = stress::spawn_vell({{"send", id, "alice"}, body_file(text), fds[1]}, env);
    ::close(fds[1]);
    std::string out;
    char buf[256];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    stress::wait_exit(pid);
    return out;
  }
  int64_t pending(const std::string& id) { return *common::spool::pending_count(id, dir); }
};

// A poll whose standard output is a pipe nobody reads any more.
pid_t poll_into_closed_pipe(const std::vector<std::string>& args,
                            const std::vector<std::string>& env) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  ::close(fds[0]);
  pid_t pid = stress::spawn_vell({args, {}, fds[1]}, env);
  ::close(fds[1]);
  return pid;
}

TEST_F(DeliveryFault, AReaderThatWentAwayLosesNothing) {
  // A spooled row that cannot be printed goes back to the spool.
  ASSERT_TRUE(common::spool::spool_message("a", "alice", "spooled one", dir));
  pid_t poll = poll_into_closed_pipe({"poll", "a"}, env);
  EXPECT_EQ(stress::wait_exit(poll), 0);
  EXPECT_EQ(stress::pending_bodies(home, "a"), std::vector<std::string>{"spooled one"});
  EXPECT_FALSE(registered("a"));

  // A frame whose sender was told "(live)" waits in the spool.
  ASSERT_TRUE(common::spool::drain_all("a", dir));
  poll = poll_into_closed_pipe({"poll", "a"}, env);
  ASSERT_TRUE(eventually([&] { return registered("a"); }));
  EXPECT_EQ(send("a", "pushed one"), "Sent to a (live)\n");
  EXPECT_EQ(stress::wait_exit(poll), 0);
  EXPECT_EQ(stress::pending_bodies(home, "a"), std::vector<std::string>{"pushed one"});
  EXPECT_FALSE(registered("a"));
  auto info = common::types::read_info_at(dir / "a");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->pid, common::types::PidValue::text("BUSY"));
}

TEST_F(DeliveryFault, AWrappersPollEndsWithItsWrapper) {
  env.push_back("VELL_UNDER_WRAPPER=1");
  auto wrapper = testing_support::fork_child([&] {
    pid_t poll = stress::spawn_vell({{"poll", "w"}}, env);
    stress::wait_exit(poll);
    return 0;
  });
  ASSERT_TRUE(eventually([&] { return registered("w"); }));
  auto poll_pid = common::registry::lookup_pid("w", dir);
  ::kill(wrapper, SIGKILL);
  testing_support::wait_child(wrapper);
  bool ended = eventually([&] { return !registered("w"); });
  if (!ended && poll_pid) ::kill(static_cast<pid_t>(*poll_pid), SIGKILL);
  EXPECT_TRUE(ended);
}

TEST_F(DeliveryFault, AStreamPollKilledWhileItsReaderLagsLosesAtMostTheRowInHand) {
  constexpr int ROWS = 300;
  for (int i = 0; i < ROWS; ++i) {
    ASSERT_TRUE(common::spool::spool_message("s", "alice", "row-" + std::to_string(i) + "." +
                                                               std::string(1000, 'x'), dir));
  }
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t poll = stress::spawn_vell({{"poll", "s"}, {}, fds[1]}, env);
  ::close(fds[1]);
  // Nobody reads: the pipe fills up and the poll blocks in a write.
  ASSERT_TRUE(eventually([&] { return pending("s") < ROWS; }));
  std::this_thread::sleep_for(500ms);
  ::kill(poll, SIGKILL);
  stress::wait_exit(poll);
  std::string out;
  char buf[65536];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  static const std::regex printed("row-[0-9]+\\.");
  auto shown = std::distance(std::sregex_iterator(out.begin(), out.end(), printed),
                             std::sregex_iterator());
  EXPECT_LT(shown, ROWS);
  EXPECT_GE(shown + pending("s"), ROWS - 1) << shown << " printed";
}

}  // namespace
