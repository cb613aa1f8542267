// `vell stop` through the built binary: it must find the poll of a perch
// however that poll was started and whatever happened to its record since,
// say so when it cannot take the perch down, and touch nothing outside the
// store.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <list>

#include "common/registry.h"
#include "common/types.h"
#include "stress_support.h"
#include "support/child.h"
#include "support/run.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing_support::run_vell;

class StopBinary : public ::testing::Test, protected stress::BinaryHome {
 protected:
  // The polls started, each killed and reaped when the case ends.
  std::list<testing_support::Child> polls;

  // Starts `program` (argv[0] as given) with `args`; the poll once it has
  // registered its listener.
  testing_support::Child& start(const std::string& program, const std::vector<std::string>& args,
                                const std::string& id) {
    auto before = common::registry::lookup_pid(id, dir);
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    auto& poll = polls.emplace_back(testing_support::Child::start(
        argv, {.env = env,
               .stdin_file = "/dev/null",
               .out = testing_support::Output::Null,
               .err = testing_support::Output::Inherit}));
    testing_support::eventually([&] {
      auto now = common::registry::lookup_pid(id, dir);
      return now && now != before && *now == static_cast<uint32_t>(poll.pid());
    });
    return poll;
  }
  // Whether `poll` ends (and is reaped) within a few seconds; else it is
  // killed.
  bool ends(testing_support::Child& poll) {
    if (poll.wait(testing_support::machine_scale::hang_bound(10s))) return true;
    poll.kill();
    (void)poll.wait();
    return false;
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
    auto& poll = start(c.program, c.args, "bob");
    auto r = vell({"stop", "bob"});
    EXPECT_EQ(r.status, 0) << c.args[1] << r.err;
    EXPECT_EQ(r.out, "stopped bob\n");
    EXPECT_TRUE(ends(poll)) << c.program << " " << c.args[1];
  }
}

TEST_F(StopBinary, FindsThePollAfterItsRecordChanged) {
  // A setup while the poll listens keeps the poll's pid.
  auto* poll = &start(testing_support::vell_binary(), {"poll", "bob"}, "bob");
  EXPECT_EQ(vell({"setup", "bob"}).status, 0);
  EXPECT_EQ(common::types::get_pid_from_info(dir / "bob"), static_cast<uint32_t>(poll->pid()));
  EXPECT_EQ(vell({"stop", "bob"}).status, 0);
  EXPECT_TRUE(ends(*poll));

  // The older of two polls ends: the newer one's pid stays in the record.
  auto& older = start(testing_support::vell_binary(), {"poll", "bob"}, "bob");
  auto& newer = start(testing_support::vell_binary(), {"poll", "bob"}, "bob");
  older.signal(SIGTERM);
  EXPECT_TRUE(ends(older));
  EXPECT_EQ(common::types::get_pid_from_info(dir / "bob"), static_cast<uint32_t>(newer.pid()));
  EXPECT_EQ(vell({"stop", "bob"}).status, 0);
  EXPECT_TRUE(ends(newer));

  // A damaged record: the registry row still names the poll.
  poll = &start(testing_support::vell_binary(), {"poll", "bob"}, "bob");
  testing_support::write_file(dir / "bob" / "info.json", "{damaged");
  auto r = vell({"stop", "bob"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "stopped bob\n");
  EXPECT_TRUE(ends(*poll));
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
  env["ZEK_HOME"] = other_home.string();
  dir = other_home / "vellary";
  auto& theirs = start(testing_support::vell_binary(), {"poll", "bob"}, "bob");
  env = saved_env;
  dir = saved_dir;
  ASSERT_EQ(common::registry::lookup_pid("bob", other_home / "vellary"),
            static_cast<uint32_t>(theirs.pid()));
  const std::vector<std::vector<std::string>> commands = {
      {"live", "signoff", "bob"}, {"stop", "bob"}, {"stop", "--all"}, {"cleanup-session", "s-1"}};
  for (const auto& command : commands) {
    ASSERT_EQ(vell({"setup", "bob"}).status, 0);
    auto info = common::types::read_info_at(dir / "bob");
    ASSERT_TRUE(info);
    info->pid = common::types::PidValue::number(static_cast<uint32_t>(theirs.pid()));
    info->session_id = "s-1";
    testing_support::write_file(dir / "bob" / "info.json", common::types::to_text(*info));
    auto r = vell(command);
    EXPECT_EQ(r.status, 0) << command[0] << r.err;
    EXPECT_TRUE(theirs.running()) << "their poll was ended by " << command[0];
  }
}

}  // namespace
