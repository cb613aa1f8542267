// `vell stop` through the built binary: it must find the poll of a perch
// however that poll was started and whatever happened to its record since,
// say so when it cannot take the perch down, and touch nothing outside the
// store.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "common/registry.h"
#include "common/types.h"
#include "common/vellary.h"
#include "stress_support.h"
#include "support/processes.h"
#include "support/run.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing_support::run_vell;

class StopBinary : public ::testing::Test, protected stress::BinaryHome {
 protected:
  std::vector<pid_t> polls;

  ~StopBinary() override {
    for (pid_t p : polls) {
      ::kill(p, SIGKILL);
      testing_support::wait_child(p, 5s);
    }
  }

  // Starts `program` (argv[0] as given) with `args`; the poll's pid once it
  // has registered its listener.
  pid_t start(const std::string& program, const std::vector<std::string>& args,
              const std::string& id) {
    auto before = common::registry::lookup_pid(id, dir);
    pid_t pid = testing_support::fork_child([&] {
      std::vector<char*> argv{const_cast<char*>(program.c_str())};
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      std::vector<char*> envp;
      for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
      envp.push_back(nullptr);
      int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::execve(program.c_str(), argv.data(), envp.data());
      return 127;
    });
    polls.push_back(pid);
    testing_support::eventually([&] {
      auto now = common::registry::lookup_pid(id, dir);
      return now && now != before && *now == static_cast<uint32_t>(pid);
    });
    return pid;
  }
  // Whether `pid` ends (and is reaped) within a few seconds.
  bool ends(pid_t pid) {
    int status = testing_support::wait_child(pid, testing_support::machine_scale::hang_bound(10s));
    std::erase(polls, pid);
    return status != 124;
  }
  testing_support::RunResult vell(const std::vector<std::string>& args) {
    return run_vell(args);
  }
};

TEST_F(StopBinary, FindsThePollHoweverItWasStarted) {
  const std::string binary = testing_support::vell_binary();
  fs::create_directories(t.path() / "bin");
  const std::string renamed = (t.path() / "bin" / "vell-1.11.0").string();
  fs::create_symlink(binary, renamed);
  struct Case {
    std::string program;
    std::vector<std::string> args;
  } cases[] = {
      {binary, {"poll", "--live", "bob"}},
      {binary, {"poll", "--timeout", "300", "bob", "listen"}},
      {renamed, {"poll", "bob"}},
  };
  for (const auto& c : cases) {
    pid_t poll = start(c.program, c.args, "bob");
    auto r = vell({"stop", "bob"});
    EXPECT_EQ(r.status, 0) << c.args[1] << r.err;
    EXPECT_EQ(r.out, "stopped bob\n");
    EXPECT_TRUE(ends(poll)) << c.program << " " << c.args[1];
  }
}

TEST_F(StopBinary, FindsThePollAfterItsRecordChanged) {
  // A setup while the poll listens keeps the poll's pid.
  pid_t poll = start(testing_support::vell_binary(), {"poll", "bob"}, "bob");
  EXPECT_EQ(vell({"setup", "bob"}).status, 0);
  EXPECT_EQ(common::types::get_pid_from_info(dir / "bob"), static_cast<uint32_t>(poll));
  EXPECT_EQ(vell({"stop", "bob"}).status, 0);
  EXPECT_TRUE(ends(poll));

  // The older of two polls ends: the newer one's pid stays in the record.
  pid_t older = start(testing_support::vell_binary(), {"poll", "bob"}, "bob");
  pid_t newer = start(testing_support::vell_binary(), {"poll", "bob"}, "bob");
  ::kill(older, SIGTERM);
  EXPECT_TRUE(ends(older));
  EXPECT_EQ(common::types::get_pid_from_info(dir / "bob"), static_cast<uint32_t>(newer));
  EXPECT_EQ(vell({"stop", "bob"}).status, 0);
  EXPECT_TRUE(ends(newer));

  // A damaged record: the registry row still names the poll.
  poll = start(testing_support::vell_binary(), {"poll", "bob"}, "bob");
  testing_support::write_file(dir / "bob" / "info.json", "{damaged");
  auto r = vell({"stop", "bob"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "stopped bob\n");
  EXPECT_TRUE(ends(poll));
}

TEST_F(StopBinary, AStopThatCannotTakeThePerchDownSaysSo) {
  ASSERT_EQ(vell({"setup", "bob"}).status, 0);
  // `ready` cannot be removed, as in a read-only store.
  fs::remove(dir / "bob" / "ready");
  testing_support::write_file(dir / "bob" / "ready" / "held", "");
  auto r = vell({"stop", "bob"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("STOP_FAILED: bob: ")) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
}

TEST_F(StopBinary, NeverDeletesOutsideTheStore) {
  ASSERT_EQ(vell({"setup", "bob"}).status, 0);
  auto outside = t.path() / "outside";
  testing_support::write_file(outside / "keep.msg", "mine");
  fs::remove_all(dir / "bob" / "inbox");
  fs::create_directory_symlink(outside, dir / "bob" / "inbox");
  EXPECT_EQ(vell({"stop", "bob"}).status, 0);
  EXPECT_TRUE(fs::exists(outside / "keep.msg"));
}

// A stale record whose pid now names the poll of the same id in another
// store: no command of this store may end that poll.
TEST_F(StopBinary, LeavesAnotherStoresPollOfTheSameId) {
  fs::path other_home = t.path() / "other";
  auto saved_env = env;
  auto saved_dir = dir;
  env = stress::environment_for(other_home);
  dir = other_home / "vellary";
  pid_t theirs = start(testing_support::vell_binary(), {"poll", "bob"}, "bob");
  env = saved_env;
  dir = saved_dir;
  ASSERT_EQ(common::registry::lookup_pid("bob", other_home / "vellary"),
            static_cast<uint32_t>(theirs));
  const std::vector<std::vector<std::string>> commands = {
      {"live", "signoff", "bob"}, {"stop", "bob"}, {"stop", "--all"}, {"cleanup-session", "s-1"}};
  for (const auto& command : commands) {
    ASSERT_EQ(vell({"setup", "bob"}).status, 0);
    auto info = common::types::read_info_at(dir / "bob");
    ASSERT_TRUE(info);
    info->pid = common::types::PidValue::number(static_cast<uint32_t>(theirs));
    info->session_id = "s-1";
    testing_support::write_file(dir / "bob" / "info.json", common::types::to_text(*info));
    auto r = vell(command);
    EXPECT_EQ(r.status, 0) << command[0] << r.err;
    EXPECT_EQ(::waitpid(theirs, nullptr, WNOHANG), 0) << "their poll was ended by " << command[0];
  }
}

}  // namespace
