#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <thread>
#include <fcntl.h>

#include "common/proc.h"
#include "common/process.h"
#include "support/child.h"
#include "support/machine_scale.h"
#include "support/processes.h"
#include "support/run.h"
#include "support/temp_dir.h"

namespace {

using testing_support::no_children_left;

using namespace std::chrono_literals;
namespace proc = common::process;
using testing_support::TempDir;

proc::Output run_ok(const proc::Command& cmd) {
  auto r = proc::run(cmd);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  return r.value_or(proc::Output{});
}

proc::Command sh(std::string script, std::optional<std::string> input = std::nullopt) {
  auto cmd = proc::command("sh", {"-c", std::move(script)});
  cmd.input = std::move(input);
  return cmd;
}

// No child of this process is left, reaped or not.

TEST(Process, ArgumentsReachTheChildVerbatimWithoutAShell) {
  auto out = run_ok(proc::command("printf", {"%s|", "a b", "$HOME", "; rm -rf x", "`id`"}));
  EXPECT_EQ(out.out, "a b|$HOME|; rm -rf x|`id`|");
  EXPECT_TRUE(out.status.success());
}

TEST(Process, ExitCodesAndSignalsAreToldApart) {
  struct Case {
    const char* script;
    proc::ExitStatus want;
  } cases[] = {
      {"exit 0", {0, 0}},
      {"exit 3", {3, 0}},
      {"exit 128", {128, 0}},
      {"kill -TERM $$", {-1, SIGTERM}},
  };
  for (const auto& c : cases) {
    auto out = run_ok(sh(c.script));
    EXPECT_EQ(out.status, c.want) << c.script;
  }
}

TEST(Process, MissingProgramIsASpawnFailure) {
  for (std::string program : {"/nonexistent/bin/prog", "vell-no-such-program-on-path", ""}) {
    auto r = proc::run(proc::command(program));
    ASSERT_FALSE(r.has_value()) << program;
    EXPECT_EQ(r.error().kind, proc::Error::Kind::SpawnFailed);
  }
}

TEST(Process, BigInputAndBothBigOutputsComeBackWhole) {
  std::string input(1 << 20, 'i');
  for (size_t i = 0; i < input.size(); i += 4093) input[i] = '\n';
  // cat echoes the input while the script also fills standard error, so the
  // three pipes are all busy at once.
  auto out = run_ok(sh("head -c 1048576 /dev/zero | tr '\\0' e >&2 & cat; wait", input));
  EXPECT_EQ(out.out, input);
  EXPECT_EQ(out.err, std::string(1 << 20, 'e'));
}

TEST(Process, OutputPastTheCaptureLimitIsReadAndDropped) {
  // 64 MiB on each stream, far past both the limit and a pipe's buffer: the
  // child runs to its end, and only the head of each is kept.
  auto cmd = sh("head -c 67108864 /dev/zero | tr '\\0' o & head -c 67108864 /dev/zero | tr '\\0' e >&2; wait");
  cmd.capture_limit = 100000;
  auto out = run_ok(cmd);
  EXPECT_TRUE(out.status.success());
  EXPECT_EQ(out.out, std::string(100000, 'o'));
  EXPECT_EQ(out.err, std::string(100000, 'e'));
  EXPECT_TRUE(out.out_cut);
  EXPECT_TRUE(out.err_cut);
  cmd = sh("printf abc");
  cmd.capture_limit = 3;
  out = run_ok(cmd);
  EXPECT_EQ(out.out, "abc");
  EXPECT_FALSE(out.out_cut);
}

TEST(Process, InputModes) {
  EXPECT_EQ(run_ok(proc::command("cat")).out, "");  // the null device
  auto empty = run_ok(sh("cat; echo done", ""));
  EXPECT_EQ(empty.out, "done\n");
}

TEST(Process, ChildThatStopsReadingEndsTheInputQuietly) {
  std::string input(4 << 20, 'x');
  auto out = run_ok(sh("head -c 10 >/dev/null; echo read", input));
  EXPECT_EQ(out.out, "read\n");
  // Quietly, but not unknown: the caller can tell the input did not all go.
  EXPECT_EQ(out.input_error, std::errc::broken_pipe);
  EXPECT_FALSE(run_ok(sh("cat >/dev/null", input)).input_error);
  sigset_t pending;
  sigpending(&pending);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
}

TEST(Process, EnvironmentPairsReplaceAndAddButClearNothing) {
  testing_support::ScopedEnv keep("VELL_T_KEEP", "kept");
  testing_support::ScopedEnv old("VELL_T_OLD", "old");
  auto cmd = sh("echo \"$VELL_T_KEEP|$VELL_T_OLD|$VELL_T_NEW\"");
  cmd.env = {{"VELL_T_OLD", "new"}, {"VELL_T_NEW", "added"}};
  auto out = run_ok(cmd);
  EXPECT_EQ(out.out, "kept|new|added\n");
}

TEST(Process, RemovedVariablesAreGoneByExactName) {
  testing_support::ScopedEnv gone("VELL_T_GONE", "x");
  testing_support::ScopedEnv longer("VELL_T_GONE_LONGER", "kept");
  auto cmd = sh("echo \"${VELL_T_GONE-unset}|$VELL_T_GONE_LONGER|$VELL_T_SET\"");
  cmd.env_remove = {"VELL_T_GONE", "VELL_T_SET"};
  cmd.env = {{"VELL_T_SET", "set"}};
  EXPECT_EQ(run_ok(cmd).out, "unset|kept|set\n");
}

// A detached child runs in a session of its own, with the null device for
// its standard streams and no descriptor of ours, and is reaped on request.
TEST(Process, DetachedStartLeavesNothingOfOurs) {
  TempDir dir;
  int leaked = ::open("/dev/null", O_RDONLY);  // not close-on-exec
  ASSERT_GE(leaked, 3);
  auto report = dir / "report.txt";
  auto cmd = proc::command(
      "sh", {"-c", "r=" + report.string() +
                       "; ps -o sid= -p $$ >>$r; readlink /proc/$$/fd/0 /proc/$$/fd/2 >>$r; "
                       "ls /proc/$$/fd >>$r; echo \"$VELL_T_DETACHED\" >>$r"});
  cmd.env = {{"VELL_T_DETACHED", "here"}};
  auto pid = proc::spawn_detached(cmd);
  ::close(leaked);
  ASSERT_TRUE(pid.has_value()) << pid.error().message();
  EXPECT_TRUE(testing_support::eventually([&] { return proc::reap_if_exited(*pid); }));
  std::string text = testing_support::read_file(report);
  EXPECT_NE(text.find(std::to_string(*pid)), std::string::npos) << text;  // its own session
  EXPECT_NE(text.find("/dev/null\n/dev/null"), std::string::npos) << text;
  EXPECT_EQ(text.find("\n" + std::to_string(leaked) + "\n"), std::string::npos) << text;
  EXPECT_NE(text.find("here"), std::string::npos);
  EXPECT_TRUE(no_children_left());

  auto missing = proc::spawn_detached(proc::command("vell-no-such-program-on-path"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, proc::Error::Kind::SpawnFailed);
  EXPECT_NE(missing.error().message().find("No such file"), std::string::npos);
}

TEST(Process, WorkingFolderAndNullStreams) {
  TempDir dir;
  auto cmd = sh("pwd; echo hidden >&2");
  cmd.cwd = dir.path();
  cmd.err = proc::Stream::Null;
  auto out = run_ok(cmd);
  EXPECT_EQ(out.out, std::filesystem::canonical(dir.path()).string() + "\n");
  EXPECT_EQ(out.err, "");
}

TEST(Process, MissingWorkingFolderIsASpawnFailureNotARunElsewhere) {
  TempDir dir;
  auto cmd = sh("touch ran-here");
  cmd.cwd = dir / "missing";
  auto out = proc::run(cmd);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().kind, proc::Error::Kind::SpawnFailed);
  EXPECT_FALSE(std::filesystem::exists("ran-here"));
}

TEST(Process, TimeLimitKillsTheWholeGroup) {
  auto started = std::chrono::steady_clock::now();
  auto cmd = sh("sleep 30 & sleep 30; echo never");
  cmd.time_limit = 300ms;
  auto out = run_ok(cmd);
  EXPECT_TRUE(out.timed_out);
  EXPECT_EQ(out.status.signal, SIGKILL);
  EXPECT_EQ(out.out, "");
  // Well before either sleep would have ended, however loaded the machine:
  // the grandchild holding the pipes was killed with its parent.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
}

// A wait that also watches another process: its end asks the child to end
// (SIGTERM to the group, which the child may handle), the child gets `grace`
// to do so, and a watch that never answers true leaves the child alone.
TEST(Process, WatchAsksTheChildToEndThenKillsAfterTheGrace) {
  struct Case {
    const char* name;
    const char* script;
    bool answer;
    proc::ExitStatus want;
    std::string out;
    bool timed_out;
    // Ample where the child ends within it, however slowly it runs; short
    // where it never would.
    std::chrono::milliseconds grace;
  } cases[] = {
      {"handled", "trap 'echo termed; exit 7' TERM; : >\"$1\"; sleep 30 & wait", true, {7, 0},
       "termed\n", false, 20s},
      {"ignored", "trap '' TERM; : >\"$1\"; sleep 30", true, {-1, SIGKILL}, "", true, 300ms},
      {"not ended", ": >\"$1\"; sleep 0.3; echo done", false, {0, 0}, "done\n", false, 300ms},
  };
  testing_support::TempDir dir;
  for (const auto& c : cases) {
    // The watched process ends only once the script has set its trap: a
    // shell still starting would die of the request itself.
    const auto armed = dir.path() / c.name;
    auto watched = proc::Child::start(proc::command("sleep", {"30"}));
    ASSERT_TRUE(watched) << c.name;
    auto fd = common::proc::watch_process(static_cast<uint32_t>(watched->pid()));
    ASSERT_TRUE(fd.valid()) << c.name;
    // Only the pidfd can wake the wait before the child would end by itself.
    proc::Watch watch{.fd = fd.get(), .every = 60s, .ended = [&] {
                        return c.answer && watched->try_wait().value_or(std::nullopt).has_value();
                      },
                      .grace = c.grace};
    auto script = proc::command("sh", {"-c", c.script, "sh", armed.string()});
    auto child = proc::Child::start(script);
    ASSERT_TRUE(child) << c.name;
    pid_t watched_pid = watched->pid();  // ours and unreaped until `ended` reaps it
    std::thread end_it([watched_pid, armed] {
      testing_support::eventually([&] { return std::filesystem::exists(armed); });
      ::kill(watched_pid, SIGKILL);
    });
    auto out = child->communicate(std::nullopt, nullptr, &watch);
    end_it.join();
    ASSERT_TRUE(out) << c.name;
    EXPECT_EQ(out->watch_ended, c.answer) << c.name;
    EXPECT_EQ(out->status, c.want) << c.name;
    EXPECT_EQ(out->out, c.out) << c.name;
    EXPECT_EQ(out->timed_out, c.timed_out) << c.name;
  }
  EXPECT_EQ(common::proc::watch_process(1).valid(), false);
  EXPECT_EQ(common::proc::watch_process(0).valid(), false);
}

TEST(Process, GrandchildHoldingThePipesDoesNotHoldTheCaller) {
  auto child = proc::Child::start(sh("sleep 30 & echo hi"));
  ASSERT_TRUE(child.has_value());
  pid_t group = child->pid();
  auto started = std::chrono::steady_clock::now();
  auto out = child->communicate(std::nullopt);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->out, "hi\n");
  EXPECT_TRUE(out->status.success());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  ::kill(-group, SIGKILL);  // the leftover sleep
}

TEST(Process, ManyTimeoutsLeaveNoZombie) {
  for (int i = 0; i < 25; ++i) {
    auto cmd = proc::command("sleep", {"30"});
    cmd.time_limit = 20ms;
    auto out = run_ok(cmd);
    EXPECT_TRUE(out.timed_out);
  }
  EXPECT_TRUE(no_children_left());
}

TEST(Process, DroppedChildIsKilledAndReaped) {
  {
    auto child = proc::Child::start(proc::command("sleep", {"30"}));
    ASSERT_TRUE(child.has_value());
  }
  EXPECT_TRUE(no_children_left());
}

TEST(Process, SignalOnlyReachesOurOwnUnreapedChild) {
  for (uint64_t pid : {uint64_t{0}, uint64_t{1}, static_cast<uint64_t>(::getpid()),
                       static_cast<uint64_t>(::getppid()), uint64_t{INT_MAX} + 1,
                       uint64_t{UINT32_MAX}}) {
    EXPECT_FALSE(proc::signal_child_group(pid, SIGTERM)) << pid;
  }
  auto group = proc::Child::start(proc::command("sh", {"-c", "sleep 30 & wait"}));
  ASSERT_TRUE(group.has_value());
  EXPECT_TRUE(proc::signal_child_group(static_cast<uint64_t>(group->pid()), SIGTERM));
  auto ended = group->communicate(std::chrono::steady_clock::now() + 10s);
  ASSERT_TRUE(ended.has_value());
  EXPECT_FALSE(ended->timed_out);
  EXPECT_EQ(ended->status.signal, SIGTERM);
  // Reaped now: the id no longer names our child.
  EXPECT_FALSE(proc::signal_child_group(static_cast<uint64_t>(group->pid()), SIGTERM));
}

// A process that passes its stop on: the stop reaches the group of the child
// it waits for, also when it came before that child started; it is told to
// the caller, and it ends a wait, also one already begun. Both ways of taking
// stops ignore SIGPIPE. Each case runs in a copy of its own: the handlers and
// the flag are the whole process's.
TEST(Process, StopPassedOnReachesTheChildAndEndsTheWait) {
  enum class When { BeforeTheStart, WhileItRuns, InTheWait };
  for (When when : {When::BeforeTheStart, When::WhileItRuns, When::InTheWait}) {
    auto run = testing_support::Child::fork([when] {
      ::signal(SIGPIPE, SIG_DFL);  // the suite ignores it already
      proc::catch_stop_signals_passing_on();
      struct sigaction pipe {};
      if (::sigaction(SIGPIPE, nullptr, &pipe) != 0 || pipe.sa_handler != SIG_IGN) return 10;
      auto bound = testing_support::machine_scale::hang_bound(30s);
      auto deadline = std::chrono::steady_clock::now() + bound;
      if (when == When::InTheWait) {
        // Sent by a child of ours, which is no child waited for.
        auto killer = proc::Child::start(proc::command("sh", {"-c", "kill -TERM $PPID"}));
        if (!killer) return 11;
        return proc::wait_unless_stopped({}, deadline) ? 12 : 0;
      }
      if (when == When::BeforeTheStart) ::raise(SIGTERM);
      auto child = proc::Child::start(proc::command("sh", {"-c", "sleep 600 & wait"}));
      if (!child) return 13;
      {
        proc::PassStopTo pass(child->pid());
        if (when == When::WhileItRuns) ::raise(SIGTERM);
        auto ended = child->communicate(deadline);
        if (!ended || ended->timed_out || ended->status.signal != SIGTERM) return 14;
      }
      if (!proc::stop_requested()) return 15;
      return proc::wait_unless_stopped({}, std::chrono::steady_clock::time_point::max()) ? 16 : 0;
    });
    auto ended = run.wait();
    ASSERT_TRUE(ended) << static_cast<int>(when);
    EXPECT_EQ(ended->status, 0) << static_cast<int>(when);
  }
  auto held = testing_support::Child::fork([] {
    ::signal(SIGPIPE, SIG_DFL);
    (void)proc::catch_stop_signals();
    struct sigaction pipe {};
    return ::sigaction(SIGPIPE, nullptr, &pipe) == 0 && pipe.sa_handler == SIG_IGN ? 0 : 1;
  });
  auto ended = held.wait();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->status, 0);
}

TEST(Process, SpawnAndWaitInheritsStdioAndEnvironment) {
  TempDir dir;
  auto file = dir / "out.txt";
  auto child = testing_support::Child::fork(
      [] {
        auto st = proc::spawn_and_wait_inherit_stdio(
            "sh", {"-c", "echo \"inherited $VELL_T_PAIR\"; exit 7"}, {{"VELL_T_PAIR", "yes"}});
        return st ? st->code : 99;
      },
      {.out = testing_support::Output::File,
       .err = testing_support::Output::Inherit,
       .out_file = file,
       .in = testing_support::Input::Inherit});
  auto ended = child.wait();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->status, 7);
  EXPECT_EQ(testing_support::read_file(file), "inherited yes\n");

  auto missing = proc::spawn_and_wait_inherit_stdio("vell-no-such-program-on-path", {}, {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
}

}  // namespace
