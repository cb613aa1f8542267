// `live start`, `live revive`, `reboot` and the wrapper's pid file: the built
// binary in a sandboxed repository with the stand-in `claude` first on PATH,
// real wrappers, real git.

#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <regex>
#include <sstream>
#include <thread>

#include "common/file.h"
#include "common/proc.h"
#include "common/process.h"
#include "common/registry.h"
#include "common/tracked.h"
#include "common/types.h"
#include "live/context.h"
#include "live/start.h"
#include "live/wrapper/wrapper_process.h"
#include "live/wrapper_state.h"
#include "support/child.h"
#include "support/fake_claude.h"
#include "support/git_sandbox.h"
#include "support/other_user.h"
#include "support/processes.h"

namespace {

namespace fs = std::filesystem;
namespace start = live::start;
namespace wrapper = live::wrapper;
using namespace std::chrono_literals;
using testing_support::FakeClaude;
using testing_support::GitSandbox;
using testing_support::read_file;
using testing_support::run_vell;
using testing_support::RunOptions;
using testing_support::RunResult;
using testing_support::ScopedEnv;
using testing_support::write_file;

using testing_support::eventually;

// Running: a zombie has no command line left.
bool alive(pid_t pid) {
  return common::proc::process_argv(static_cast<uint32_t>(pid)).has_value();
}

std::vector<std::string> args_of(pid_t pid) {
  auto argv = common::proc::process_argv(static_cast<uint32_t>(pid));
  if (!argv || argv->empty()) return {};
  return {argv->begin() + 1, argv->end()};
}

std::string sorted_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line + "\n");
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const auto& line : lines) out += line;
  return out;
}

class LiveStart : public ::testing::Test {
 protected:
  LiveStart() {
    box_.make_repo(repo_, "first");
    std::error_code ec;
    fs::create_directories(box_ / "fake", ec);
  }
  ~LiveStart() override {
    for (pid_t pid : testing_support::processes_of_home(home())) ::kill(pid, SIGKILL);
  }

  fs::path home() const { return box_.zek_home(); }
  RunResult vell(const std::vector<std::string>& args,
                 std::optional<std::string> session = std::nullopt) const {
    RunOptions options;
    for (auto& [k, v] : fake_.env()) options.env[k] = v;
    options.env["VELL_SESSION_ID"] = session;
    options.env["ZEK_WRAPPER_HANDOFF"] = std::nullopt;
    options.cwd = repo_.string();
    return run_vell(args, options);
  }
  std::optional<pid_t> pid_file() const {
    auto text = read_file(home() / "status/.psyche-wrapper-a.pid");
    if (text.empty()) return std::nullopt;
    return static_cast<pid_t>(std::stol(text));
  }
  std::vector<common::tracked::SessionEntry> rows() const {
    return common::tracked::parse_session_lines(
        read_file(home() / "psyches/tracked/agents/a/sessions.log"));
  }
  std::vector<pid_t> wrappers() const {
    std::vector<pid_t> out;
    for (pid_t pid : testing_support::processes_of_home(home())) {
      if (wrapper::is_wrapper_args(args_of(pid), "a")) out.push_back(pid);
    }
    return out;
  }
  bool sessions_reach(size_t n) const {
    return eventually([&] { return fake_.sessions().size() >= n; });
  }
  std::string started_line(int gen, pid_t pid) const {
    return "Started live agent a (psyche a-psyche, gen " + std::to_string(gen) + ", wrapper pid " +
           std::to_string(pid) + ")\nListen with: " + testing_support::vell_binary() +
           " poll --live -- a listen\n";
  }

  GitSandbox box_;
  fs::path repo_ = box_ / "proj";
  FakeClaude fake_{box_ / "fake"};
};

TEST_F(LiveStart, StartKeepsOneWrapperAndReviveSealsTheGeneration) {
  auto first = vell({"live", "start", "a", "--period", "60"});
  ASSERT_EQ(first.status, 0) << first.err;
  auto pid = pid_file();
  ASSERT_TRUE(pid);
  EXPECT_EQ(first.out, started_line(1, *pid));
  EXPECT_EQ(wrappers(), std::vector<pid_t>{*pid});
  EXPECT_EQ(args_of(*pid),
            (std::vector<std::string>{"_psyche-wrapper", "a", "60", "1", "a-psyche-g1"}));
  auto self = common::types::read_info_at(home() / "vellary/a");
  ASSERT_TRUE(self);
  EXPECT_EQ(self->state, common::types::PerchState::Live);
  EXPECT_TRUE(fs::exists(home() / "vellary/a-psyche/ready"));
  // The wrapper names its session before it starts `claude` on it.
  ASSERT_TRUE(sessions_reach(1));
  ASSERT_EQ(fake_.sessions().size(), 1u);
  ASSERT_EQ(rows().size(), 1u);
  EXPECT_EQ(rows()[0].session_uuid, fake_.sessions()[0]);
  EXPECT_EQ(rows()[0].trigger, "boot");
  EXPECT_EQ(live::context::read_psyche_status("a")->generation, 1u);
  EXPECT_NE(read_file(repo_ / ".claude/LIVE_AGENT_IDS.json").find("\"last_used\": \"a\""),
            std::string::npos);

  auto again = vell({"live", "start", "a"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, "Live agent a already running (wrapper pid " + std::to_string(*pid) + ")\n");
  EXPECT_EQ(wrappers(), std::vector<pid_t>{*pid});

  auto revived = vell({"live", "revive", "a"});
  ASSERT_EQ(revived.status, 0) << revived.err;
  auto second = pid_file();
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *pid);
  EXPECT_EQ(revived.out, started_line(2, *second));
  EXPECT_FALSE(alive(*pid));
  EXPECT_EQ(wrappers(), std::vector<pid_t>{*second});
  // The revive keeps the period of the wrapper it replaced.
  EXPECT_EQ(args_of(*second),
            (std::vector<std::string>{"_psyche-wrapper", "a", "60", "2", "a-psyche-g2"}));
  ASSERT_TRUE(sessions_reach(2));
  ASSERT_EQ(fake_.sessions().size(), 2u);
  ASSERT_EQ(rows().size(), 1u);
  EXPECT_EQ(rows()[0].session_uuid, fake_.sessions()[1]);
  fs::path agent = home() / "psyches/tracked/agents/a";
  EXPECT_EQ(box_.git(agent, {"log", "-1", "--format=%s"}), "sessions: a seal gen 1\n");
  EXPECT_NE(box_.git(agent, {"show", "HEAD:sessions.log"}).find(fake_.sessions()[0]),
            std::string::npos);
  EXPECT_EQ(live::context::read_psyche_status("a")->generation, 2u);
}

// The Self's listener keeps its pid in the record: "BUSY" would leave
// `stop` without the process to end.
TEST_F(LiveStart, StartKeepsTheListeningPollOfTheSelf) {
  auto poll = testing_support::Child::start({testing_support::vell_binary(), "poll", "a", "--live"},
                                            {.env = {{"VELL_SESSION_ID", std::nullopt}},
                                             .stdin_file = "/dev/null",
                                             .cwd = repo_.string(),
                                             .own_group = true});
  ASSERT_TRUE(poll);
  ASSERT_TRUE(eventually([&] {
    auto info = common::types::read_info_at(home() / "vellary/a");
    // Listening: its record names it and its address is registered.
    return info && info->pid.as_number() == static_cast<uint32_t>(poll.pid()) &&
           fs::exists(home() / "vellary/a/ready") &&
           common::registry::lookup_pid("a", home() / "vellary") ==
               static_cast<uint32_t>(poll.pid());
  }));
  auto r = vell({"live", "start", "a", "--period", "0"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto info = common::types::read_info_at(home() / "vellary/a");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->pid.as_number(), static_cast<uint32_t>(poll.pid()));
  EXPECT_EQ(info->state, common::types::PerchState::Live);
  poll.kill();
  (void)poll.wait();
}

// The `Listen with:` line, run by a shell as printed, listens: for an id
// that looks like an option too, and from an executable whose folder's name
// has a blank and a quote.
TEST_F(LiveStart, TheListenLineRunsAsPrinted) {
  fs::path odd = box_ / "my tools's" / "vell";
  fs::create_directories(odd.parent_path());
  fs::copy_file(testing_support::vell_binary(), odd);
  fs::permissions(odd, fs::perms::owner_all);
  struct Case {
    std::string exe, id;
  };
  for (const Case& c : {Case{testing_support::vell_binary(), "a"},
                        Case{testing_support::vell_binary(), "-y"}, Case{odd.string(), "b"}}) {
    SCOPED_TRACE(c.exe + " " + c.id);
    RunOptions options;
    for (auto& [k, v] : fake_.env()) options.env[k] = v;
    options.env["VELL_SESSION_ID"] = std::nullopt;
    options.env["ZEK_WRAPPER_HANDOFF"] = std::nullopt;
    options.cwd = repo_.string();
    auto r = testing_support::run({c.exe, "live", "start", "--period", "0", "--", c.id}, options);
    ASSERT_EQ(r.status, 0) << r.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.out, m, std::regex("\nListen with: ([^\n]*)\n$"))) << r.out;
    // exec: the shell becomes the poll, whose pid the registry then holds.
    auto poll = testing_support::Child::start({"/bin/sh", "-c", "exec " + m[1].str()},
                                              {.env = {{"VELL_SESSION_ID", std::nullopt}},
                                               .stdin_file = "/dev/null",
                                               .cwd = repo_.string(),
                                               .own_group = true});
    ASSERT_TRUE(poll);
    EXPECT_TRUE(eventually([&] {
      return common::registry::lookup_pid(c.id, home() / "vellary") ==
             static_cast<uint32_t>(poll.pid());
    })) << m[1];
    poll.kill();
    (void)poll.wait();
    EXPECT_EQ(vell({"live", "stop", "--", c.id}).status, 0);
  }
}

// A record and an idle mark left by a dead session: the boot row must name
// the new session, and the summariser must not fire on the old mark.
TEST_F(LiveStart, StartRemovesWhatTheDeadSessionLeft) {
  const std::string dead = "dddddddd-1111-4222-8333-444444444444";
  ASSERT_TRUE(live::wrapper_state::write_wrapper_state("a-psyche", {dead, 7, 1765000000}));
  write_file(home() / "vellary/a-psyche/.more-done", "");
  auto r = vell({"live", "start", "a", "--period", "0"});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(rows().size(), 1u);
  EXPECT_NE(rows()[0].session_uuid, dead);
  ASSERT_TRUE(sessions_reach(1));
  EXPECT_EQ(rows()[0].session_uuid, fake_.sessions().at(0));
  EXPECT_FALSE(fs::exists(home() / "vellary/a-psyche/.more-done"));
}

// The start of a wrapper whose executable has gone (replaced under a
// running start): the psyche is soft-stopped, and what the dead session
// left is gone all the same, since nothing of the wrapper ever ran.
TEST_F(LiveStart, FailedSpawnSoftStopsThePsyche) {
  fs::path copy = box_ / "vell-copy";
  fs::copy_file(testing_support::vell_binary(), copy);
  ASSERT_TRUE(live::wrapper_state::write_wrapper_state(
      "a-psyche", {"dddddddd-1111-4222-8333-444444444444", 7, 1765000000}));
  write_file(home() / "vellary/a-psyche/.more-done", "");
  fs::path lock_file = live::wrapper_state::psyche_wrapper_pid_file("a");
  lock_file += ".lock";
  RunResult r;
  {
    // Held, so that the start waits here until its executable is gone.
    auto lock = common::file::FileLock::acquire(lock_file, 1000ms);
    ASSERT_TRUE(lock);
    std::thread starter([&] {
      RunOptions options;
      for (auto& [k, v] : fake_.env()) options.env[k] = v;
      options.cwd = repo_.string();
      r = testing_support::run({copy.string(), "live", "start", "a"}, options);
    });
    bool running = eventually([&] {
      for (pid_t pid : testing_support::processes_of_home(home())) {
        if (args_of(pid) == std::vector<std::string>{"live", "start", "a"}) return true;
      }
      return false;
    });
    fs::remove(copy);
    lock = std::unexpected(std::error_code());
    starter.join();
    ASSERT_TRUE(running);
  }
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("START_FAILED: a: cannot start " + copy.string() + ": ")) << r.err;
  EXPECT_FALSE(fs::exists(home() / "vellary/a-psyche/ready"));
  EXPECT_FALSE(fs::exists(home() / "vellary/a-psyche/wrapper-state.json"));
  EXPECT_FALSE(fs::exists(home() / "vellary/a-psyche/.more-done"));
  EXPECT_FALSE(fs::exists(live::wrapper_state::psyche_wrapper_pid_file("a")));
}

TEST_F(LiveStart, Refusals) {
  const std::string long_id(58, 'x');
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"reboot"}, "NO_PERCH: no active perch belongs to this session\n"},
      {{"live", "stop"}, "NO_PERCH: no active perch belongs to this session\n"},
      {{"live", "clear-psyche"}, "NO_PERCH: no active perch belongs to this session\n"},
      {{"reboot", "l"}, "NOT_LIVE: l is not a live agent\n"},
      {{"live", "start", "a/b"}, "INVALID_ID: a/b\n"},
      {{"live", "start", long_id},
       "INVALID_ID: " + long_id + " (its psyche id would be longer than 64 bytes)\n"},
      {{"gsd-setup"},
       "vell gsd-setup: not available in this build (its workflow is not specified)\n"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    // Before any perch exists, so that no omitted id finds one by its parent.
    if (i == 3) {
      ASSERT_EQ(vell({"setup", "l"}).status, 0);
    }
    const auto& c = cases[i];
    auto r = vell(c.args, "no-such-session");
    EXPECT_EQ(r.status, 1) << c.args[0];
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_FALSE(fs::exists(home() / "vellary/a"));
}

TEST_F(LiveStart, SubcommandsThroughTheBinary) {
  ASSERT_EQ(vell({"setup", "l"}).status, 0);
  const std::string session = "5e551000-0000-4000-8000-000000000001";
  ASSERT_EQ(vell({"live", "start", "a", "--period", "0"}, session).status, 0);
  pid_t pid = *pid_file();
  std::string p = std::to_string(pid);
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  };
  // Listing order is the folder's: lines are compared sorted.
  auto check = [&](const std::vector<Case>& cases) {
    for (const auto& c : cases) {
      auto r = vell(c.args);
      EXPECT_EQ(r.status, c.status) << c.args[1];
      EXPECT_EQ(sorted_lines(r.out), sorted_lines(c.out)) << c.args[1];
      EXPECT_EQ(r.err, c.err) << c.args[1];
    }
  };
  const std::vector<Case> running = {
      {{"live", "list"}, 0, "PSYCHE:a-psyche\nLIVE:a\n", ""},
      {{"live", "list-psyches"}, 0, "PSYCHE:a-psyche gen=1 wrapper=" + p + "\n", ""},
      {{"live", "clear-psyche", "a"},
       1,
       "",
       "PSYCHE_RUNNING: a-psyche (wrapper pid " + p + "; stop or revive it first)\n"},
      {{"live", "clear-psyche", "zz"}, 1, "", "NO_PERCH: zz-psyche\n"},
      {{"live", "stop", "l"}, 1, "", "NOT_LIVE: l is not a live agent\n"},
      {{"live", "stop", "nope"}, 1, "", "NO_PERCH: nope\n"},
  };
  check(running);
  // The calling session's agent, found by its session id.
  auto reboot = vell({"reboot"}, session);
  ASSERT_EQ(reboot.status, 0) << reboot.err;
  EXPECT_FALSE(alive(pid));
  pid = *pid_file();
  EXPECT_EQ(reboot.out, started_line(2, pid));

  auto stop = vell({"live", "stop"}, session);
  EXPECT_EQ(stop.status, 0) << stop.err;
  EXPECT_EQ(stop.out, "stopped a\n");
  EXPECT_TRUE(eventually([&] { return !alive(pid); }));
  EXPECT_FALSE(fs::exists(home() / "vellary/a/ready"));
  EXPECT_FALSE(fs::exists(home() / "vellary/a-psyche/ready"));
  write_file(home() / "vellary/a-psyche/.more-done", "");
  const std::vector<Case> stopped = {
      {{"live", "list"}, 0, "", ""},
      {{"live", "list", "--all"}, 0, "PSYCHE:a-psyche (offline)\nLIVE:a (offline)\n", ""},
      {{"live", "list-psyches"}, 0, "PSYCHE:a-psyche gen=2 wrapper=none\n", ""},
      {{"live", "clear-psyche", "a"}, 0, "Cleared psyche state of a-psyche\n", ""},
  };
  check(stopped);
  EXPECT_FALSE(fs::exists(home() / "vellary/a-psyche/wrapper-state.json"));
  EXPECT_FALSE(fs::exists(home() / "vellary/a-psyche/.more-done"));

  auto pulse = vell({"live", "pulse-wait", "0"});
  EXPECT_EQ(pulse.status, 0);
  EXPECT_TRUE(std::regex_match(
      pulse.out, std::regex(R"(PULSE_TRIGGER \(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ\)\n)")))
      << pulse.out;
}

// --- The pid file and the wrapper's identity, in this process.

TEST_F(LiveStart, WrapperArgumentsAreRecognised) {
  using Words = std::vector<std::string>;
  const std::vector<std::tuple<Words, std::string, bool>> cases = {
      {{"_psyche-wrapper", "a", "60", "1", "a-psyche-g1"}, "a", true},
      {{"_psyche-wrapper", "--", "-a", "60", "1", "n"}, "-a", true},
      {{"_psyche-wrapper", "ab", "60"}, "a", false},
      {{"_psyche-wrapper"}, "a", false},
      {{"poll", "a", "listen"}, "a", false},
      {{"x", "_psyche-wrapper", "a"}, "a", false},
      {{}, "a", false},
  };
  for (const auto& [words, id, expected] : cases) {
    EXPECT_EQ(wrapper::is_wrapper_args(words, id), expected) << (words.empty() ? "" : words[0]) << id;
  }
}

// A Touch or a start that reads the pid file while it is replaced must see
// one whole pid or the other, never an empty or cut one.
TEST_F(LiveStart, PidFileIsReplacedWhole) {
  ASSERT_TRUE(wrapper::write_wrapper_pid_file("a", 1234567));
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  fs::path file = live::wrapper_state::psyche_wrapper_pid_file("a");
  std::thread reader([&] {
    while (!done) {
      std::string text = read_file(file);
      if (text != "1234567" && text != "89") ++bad;
    }
  });
  for (int i = 0; i < 300; ++i)
    ASSERT_TRUE(wrapper::write_wrapper_pid_file("a", i % 2 ? 1234567 : 89));
  done = true;
  reader.join();
  EXPECT_EQ(bad, 0);
  for (const auto& e : fs::directory_iterator(file.parent_path())) {
    EXPECT_TRUE(e.path() == file || e.path().extension() == ".lock") << e.path();
  }
}

TEST_F(LiveStart, PidFileNamingAnotherProcessIsNotTrusted) {
  auto sleeper = testing_support::Child::start({"sleep", "30"});
  for (const std::string& text :
       {std::string("0"), std::string("1"), std::to_string(::getpid()), std::to_string(sleeper.pid()),
        std::string("2147483648"), std::string("99999999999"), std::string("-1"), std::string(""),
        std::to_string(testing_support::dead_pid())}) {
    write_file(live::wrapper_state::psyche_wrapper_pid_file("a"), text);
    EXPECT_EQ(wrapper::running_wrapper("a"), std::nullopt) << text;
  }
  // Nothing is signalled that is not the wrapper.
  for (pid_t pid : {pid_t{0}, pid_t{1}, ::getpid(), sleeper.pid()}) {
    wrapper::end_wrapper(pid, "a", 100ms);
  }
  EXPECT_TRUE(alive(sleeper.pid()));
  sleeper.kill();
  (void)sleeper.wait();
}

class LiveWrapperProcess : public LiveStart {
 protected:
  LiveWrapperProcess() {
    for (auto& [k, v] : fake_.env()) env_.push_back(std::make_unique<ScopedEnv>(k, v->c_str()));
    env_.push_back(std::make_unique<ScopedEnv>("VELL_SESSION_ID", nullptr));
    env_.push_back(std::make_unique<ScopedEnv>("ZEK_WRAPPER_HANDOFF", nullptr));
  }
  // A wrapper of `a` that stays in its inner poll (no pulse) until ended.
  pid_t spawn() {
    // A Self whose session (this test) lives, so the wrapper never takes
    // its psyche for an orphan.
    EXPECT_EQ(vell({"setup", "a"}).status, 0);
    fs::path self_info = home() / "vellary" / "a" / "info.json";
    auto info = common::types::parse_info_json(read_file(self_info));
    EXPECT_TRUE(info.has_value());
    if (info) {
      info->parent_pid = static_cast<uint32_t>(::getpid());
      write_file(self_info, common::types::to_text(*info));
    }
    EXPECT_EQ(vell({"setup", "a-psyche"}).status, 0);
    auto pid =
        wrapper::spawn_wrapper({"a", 0, 1, "a-psyche-g1", false, testing_support::vell_binary()});
    EXPECT_TRUE(pid) << pid.error();
    EXPECT_TRUE(
        eventually([&] { return fs::exists(home() / "vellary/a-psyche/wrapper-state.json"); }));
    return pid.value_or(-1);
  }
  ~LiveWrapperProcess() override {
    for (pid_t pid : testing_support::processes_of_home(home())) ::kill(pid, SIGKILL);
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
  }
  std::vector<std::unique_ptr<ScopedEnv>> env_;
};

TEST_F(LiveWrapperProcess, SpawnFailureWritesNoPidFile) {
  auto pid = wrapper::spawn_wrapper({"a", 0, 1, "n", false, box_ / "no-such-vell"});
  ASSERT_FALSE(pid);
  EXPECT_NE(pid.error().find("no-such-vell"), std::string::npos) << pid.error();
  EXPECT_FALSE(fs::exists(live::wrapper_state::psyche_wrapper_pid_file("a")));
}

TEST_F(LiveWrapperProcess, FoundByPidFileOrScanOnlyInItsOwnHome) {
  pid_t pid = spawn();
  EXPECT_EQ(read_file(live::wrapper_state::psyche_wrapper_pid_file("a")), std::to_string(pid));
  EXPECT_EQ(wrapper::running_wrapper("a"), pid);
  EXPECT_EQ(wrapper::running_wrapper("b"), std::nullopt);
  write_file(live::wrapper_state::psyche_wrapper_pid_file("a"), "1");
  EXPECT_EQ(wrapper::running_wrapper("a"), pid);
  fs::remove(live::wrapper_state::psyche_wrapper_pid_file("a"));
  EXPECT_EQ(wrapper::running_wrapper("a"), pid);
  EXPECT_EQ(wrapper::wrapper_period(pid, "a"), 0u);
  {
    ScopedEnv other("ZEK_HOME", (box_ / "other-home").c_str());
    EXPECT_EQ(wrapper::running_wrapper("a"), std::nullopt);
  }
  EXPECT_TRUE(wrapper::end_wrapper(pid, "a"));
  EXPECT_TRUE(common::process::reap_if_exited(pid));
  EXPECT_FALSE(fs::exists(home() / "vellary/a-psyche/ready"));  // its own clean-up ran
}

// A wrapper that does not end on SIGTERM (here: stopped) is killed once the
// grace has passed, and its inner poll ends with it.
TEST_F(LiveWrapperProcess, KilledAfterTheGrace) {
  pid_t pid = spawn();
  std::vector<pid_t> children;
  EXPECT_TRUE(eventually([&] {
    children.clear();
    for (const auto& [p, row] : common::proc::process_table()) {
      if (row.parent == static_cast<uint32_t>(pid)) children.push_back(static_cast<pid_t>(p));
    }
    return !children.empty();
  }));
  ::kill(pid, SIGSTOP);
  EXPECT_TRUE(wrapper::end_wrapper(pid, "a", 300ms));
  EXPECT_TRUE(common::process::reap_if_exited(pid));
  EXPECT_TRUE(eventually([&] {
    return std::none_of(children.begin(), children.end(), [](pid_t p) { return alive(p); });
  }));
  EXPECT_TRUE(fs::exists(home() / "vellary/a-psyche/ready"));  // no clean-up ran
}

// --- The boot row and the log relocation.

TEST_F(LiveStart, BootRowSealsUnderTheStoredGeneration) {
  live::context::write_psyche_status("a", {3, "a-psyche-g3", "2026-05-20T08:00:00-07:00"});
  ASSERT_TRUE(
      common::tracked::append_session_entry("a", "11111111-1111-4111-8111-111111111111", "pulse"));
  const std::string uuid = "22222222-2222-4222-8222-222222222222";
  ASSERT_TRUE(live::wrapper_state::write_wrapper_state("a-psyche", {uuid, 4, 1765000000}));
  start::emit_boot_trigger_after_spawn("a", "a-psyche");
  ASSERT_EQ(rows().size(), 1u);
  EXPECT_EQ(rows()[0].session_uuid, uuid);
  EXPECT_EQ(rows()[0].trigger, "boot");
  EXPECT_EQ(box_.git(home() / "psyches/tracked/agents/a", {"log", "-1", "--format=%s"}),
            "sessions: a seal gen 3\n");
}

TEST_F(LiveStart, BootRowGivesUpWithoutASession) {
  // An empty uuid is waited out like a missing record.
  ASSERT_TRUE(live::wrapper_state::write_wrapper_state("a-psyche", {"", 1, 1765000000}));
  testing::internal::CaptureStderr();
  start::emit_boot_trigger_after_spawn("a", "a-psyche");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "WARNING: wrapper-state.json missing or empty session_uuid for a after 2000ms; "
            "skipping boot row\n");
  EXPECT_TRUE(rows().empty());
}

TEST_F(LiveStart, RelocatedLogKeepsItsBytesAndEmptiesTheSource) {
  fs::path source = box_ / "psyche-a.log";
  write_file(source, "one\ntwo\n");
  fs::path dest = box_ / "logs/previous";
  start::relocate_log_file(source, dest, "agent.log");
  EXPECT_EQ(read_file(dest / "agent.log"), "one\ntwo\n");
  EXPECT_EQ((fs::status(dest / "agent.log").permissions() & fs::perms::all),
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_TRUE(fs::exists(source));
  EXPECT_EQ(fs::file_size(source), 0u);

  start::relocate_log_file(box_ / "missing.log", box_ / "nowhere", "agent.log");
  start::relocate_log_file(box_ / "logs", box_ / "nowhere", "agent.log");
  EXPECT_FALSE(fs::exists(box_ / "nowhere"));
}

// A wrapper killed during a `claude` run leaves that run behind, on the
// psyche's session; the stop or revive that finds the wrapper dead ends it.
TEST_F(LiveStart, KilledWrapperLeavesNoRunBehind) {
  fake_.script(FakeClaude::Json::array({{{"match", "hold-this-run"}, {"delay_ms", 600000}}}));
  for (const std::string finish : {"stop", "revive"}) {
    SCOPED_TRACE(finish);
    auto r = vell({"live", "start", "a", "--period", "0"});
    ASSERT_EQ(r.status, 0) << r.err;
    auto wrapper = pid_file();
    ASSERT_TRUE(wrapper);
    RunOptions send;
    send.stdin_text = "hold-this-run";
    ASSERT_EQ(run_vell({"send", "a-psyche", "a"}, send).status, 0);
    pid_t run = -1;
    ASSERT_TRUE(eventually([&] {
      for (pid_t pid : testing_support::processes_of_home(home())) {
        auto words = args_of(pid);
        if (std::find(words.begin(), words.end(), "--resume") != words.end()) run = pid;
      }
      return run > 0;
    }));
    ::kill(*wrapper, SIGKILL);
    ASSERT_TRUE(eventually([&] { return !alive(*wrapper); }));
    auto finished = vell({"live", finish, "a"});
    EXPECT_EQ(finished.status, 0) << finished.err;
    EXPECT_TRUE(eventually([&] { return !alive(run); })) << "the hung run was left";
  }
}

// A plain poll of the Self while its wrapper runs leaves the agent live, so
// that it can still be rebooted and stopped.
TEST_F(LiveStart, APlainPollOfTheSelfKeepsTheAgentLive) {
  ASSERT_EQ(vell({"live", "start", "a", "--period", "0"}).status, 0);
  for (const std::vector<std::string>& command : {std::vector<std::string>{"reboot", "a"},
                                                 std::vector<std::string>{"live", "stop", "a"}}) {
    SCOPED_TRACE(command[0]);
    auto polled = vell({"poll", "a", "--once", "--timeout", "100", "--pulse-interval", "1"});
    EXPECT_EQ(polled.status, 0) << polled.err;
    auto self = common::types::read_info_at(home() / "vellary/a");
    ASSERT_TRUE(self);
    EXPECT_EQ(self->state, common::types::PerchState::Live);
    auto r = vell(command);
    EXPECT_EQ(r.status, 0) << r.err;
  }
  EXPECT_TRUE(eventually([&] { return wrappers().empty(); }));
}

// Every running process whose environment holds `entry` ("NAME=value").
std::vector<pid_t> processes_with(const std::string& entry) {
  std::string needle = entry;
  needle.push_back('\0');
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    pid_t pid = static_cast<pid_t>(std::atoi(e.path().filename().c_str()));
    if (pid <= 0 || pid == ::getpid()) continue;
    std::string env = read_file(e.path() / "environ");
    if (env.starts_with(needle) || env.find("\0" + needle) != std::string::npos) out.push_back(pid);
  }
  return out;
}

// A process as it runs now: its id and start, which a later process given
// the same id does not share.
struct Held {
  pid_t pid;
  std::optional<uint64_t> start;
  bool runs() const {
    return start && common::proc::process_start_time(static_cast<uint32_t>(pid)) == start;
  }
};
Held hold(pid_t pid) { return {pid, common::proc::process_start_time(static_cast<uint32_t>(pid))}; }

// Stores of agents with the same id `x`, each under its own HOME with
// ZEK_HOME unset (everyone's default): what each store's commands may end.
class SameIdStores : public ::testing::Test {
 protected:
  SameIdStores() {
    for (const auto& dir : {a_, b_, box_ / "fake"}) fs::create_directories(dir);
  }
  ~SameIdStores() override {
    for (const auto& home : {a_, b_}) {
      for (pid_t pid : processes_with("HOME=" + home.string())) ::kill(pid, SIGKILL);
    }
  }
  RunOptions in(const fs::path& home) const {
    RunOptions options;
    for (auto& [k, v] : fake_.env()) options.env[k] = v;
    options.env["ZEK_HOME"] = std::nullopt;
    options.env["XDG_DATA_HOME"] = std::nullopt;
    options.env["HOME"] = home.string();
    options.env["VELL_SESSION_ID"] = std::nullopt;
    options.env["ZEK_WRAPPER_HANDOFF"] = std::nullopt;
    options.cwd = home.string();
    return options;
  }
  RunResult vell(const fs::path& home, const std::vector<std::string>& args) const {
    return run_vell(args, in(home));
  }
  static fs::path store(const fs::path& home) { return home / ".local" / "share" / "zek"; }
  static fs::path pid_file(const fs::path& home) {
    return store(home) / "status" / ".psyche-wrapper-x.pid";
  }
  static std::optional<pid_t> wrapper_in(const fs::path& home) {
    auto text = read_file(pid_file(home));
    if (text.empty()) return std::nullopt;
    return static_cast<pid_t>(std::stol(text));
  }
  // Points B's wrapper pid file and B's record of `x` at `wrapper` and
  // `poll`: ids its own processes had, taken since by another store's.
  void stale_ids_in_b(pid_t wrapper, std::optional<pid_t> poll) const {
    write_file(pid_file(b_), std::to_string(wrapper));
    if (!poll) return;
    fs::path record = store(b_) / "vellary" / "x" / "info.json";
    auto info = common::types::read_info_at(record.parent_path());
    ASSERT_TRUE(info);
    info->pid = common::types::PidValue::number(static_cast<uint32_t>(*poll));
    info->session_id = "s-b";
    write_file(record, common::types::to_text(*info));
  }
  // Runs each of B's commands on `x`, B's pid file and record naming the
  // other store's processes first; none of them may end.
  void every_command_of_b_leaves(const std::vector<Held>& theirs, pid_t wrapper,
                                 std::optional<pid_t> poll) const {
    auto alone = [&](const std::string& after) {
      for (const auto& h : theirs) EXPECT_TRUE(h.runs()) << h.pid << " ended by " << after;
    };
    auto started = vell(b_, {"live", "start", "x", "--period", "0"});
    ASSERT_EQ(started.status, 0) << started.err;
    EXPECT_TRUE(started.out.starts_with("Started live agent x (psyche x-psyche, gen 1, wrapper pid "))
        << started.out;
    auto ours = wrapper_in(b_);
    ASSERT_TRUE(ours);
    EXPECT_EQ(std::find_if(theirs.begin(), theirs.end(), [&](const Held& h) { return h.pid == *ours; }),
              theirs.end());
    alone("live start");
    // B's own commands still reach B's own wrapper.
    auto revived = vell(b_, {"live", "revive", "x"});
    EXPECT_EQ(revived.status, 0) << revived.err;
    EXPECT_TRUE(eventually([&] { return !alive(*ours); })) << "B's revive left B's wrapper";
    alone("live revive");
    auto again = wrapper_in(b_);
    ASSERT_TRUE(again);
    EXPECT_EQ(vell(b_, {"live", "stop", "x"}).status, 0);
    EXPECT_TRUE(eventually([&] { return !alive(*again); })) << "B's stop left B's wrapper";
    alone("live stop");

    const std::vector<std::vector<std::string>> commands = {
        {"live", "start", "x", "--period", "0"}, {"live", "stop", "x"}, {"live", "revive", "x"},
        {"live", "stop", "--all"}, {"stop", "x"}, {"stop", "--all"}, {"cleanup-session", "s-b"},
        {"live", "signoff", "x"}};
    for (const auto& command : commands) {
      std::string words;
      for (const auto& w : command) words += w + " ";
      stale_ids_in_b(wrapper, poll);
      auto r = vell(b_, command);
      EXPECT_EQ(r.status, 0) << words << r.err;
      EXPECT_EQ(r.out.find("already running"), std::string::npos) << words << r.out;
      alone(words);
      if (auto own = wrapper_in(b_); own && *own != wrapper) (void)live::wrapper::end_wrapper(*own, "x");
    }
  }

  GitSandbox box_;
  fs::path a_ = box_ / "a";
  fs::path b_ = box_ / "b";
  FakeClaude fake_{box_ / "fake"};
};

TEST_F(SameIdStores, TwoHomesOfOneUser) {
  auto started = vell(a_, {"live", "start", "x", "--period", "0"});
  ASSERT_EQ(started.status, 0) << started.err;
  auto wrapper = wrapper_in(a_);
  ASSERT_TRUE(wrapper);
  auto poll = testing_support::start_vell({"poll", "x", "--live"}, in(a_));
  ASSERT_TRUE(poll);
  pid_t poll_pid = poll.pid();
  ASSERT_TRUE(eventually([&] {
    return common::registry::lookup_pid("x", store(a_) / "vellary") == static_cast<uint32_t>(poll_pid);
  }));
  std::vector<Held> theirs = {hold(*wrapper), hold(poll_pid)};
  every_command_of_b_leaves(theirs, *wrapper, poll_pid);
  // A's own commands end them.
  EXPECT_EQ(vell(a_, {"live", "stop", "x"}).status, 0);
  EXPECT_TRUE(eventually([&] { return !theirs[0].runs(); })) << "A's stop left A's wrapper";
  EXPECT_EQ(vell(a_, {"stop", "x"}).status, 0);
  EXPECT_TRUE(poll.wait());
}

// A user made for the case (root only): its agent's wrapper, started
// without HOME, has its store where the user database puts its home; root's
// commands in a store of its own leave it, and the user's own, with HOME
// naming that same home, end it.
TEST_F(SameIdStores, AnotherUsersAgent) {
  fs::path home = box_ / "u";
  auto user = testing_support::OtherUser::create(home);
  if (!user) GTEST_SKIP() << user.error();
  // The copies, not the build's own: a checkout may lie where the user cannot go.
  auto bin = testing_support::copy_binaries(box_ / "bin");
  ASSERT_TRUE(bin) << bin.error();
  fs::create_directories(home / "fake");
  FakeClaude theirs_fake(home / "fake");
  ASSERT_EQ(testing_support::run({"chown", "-R",
                                  std::to_string(user->uid()) + ":" + std::to_string(user->gid()),
                                  home.string()})
                .status,
            0);
  auto as_user = [&](const std::vector<std::string>& args, bool with_home) {
    RunOptions options = in(home);
    for (auto& [k, v] : theirs_fake.env()) options.env[k] = v;
    options.env["PATH"] = bin->path_with_claude();
    if (!with_home) options.env["HOME"] = std::nullopt;
    // The user's Self has no session to outlive (its `live start` ran under
    // setpriv, which has ended), so its wrapper takes it for gone at once;
    // its grace must outlast the case on a slow machine, so that only a
    // command ends that wrapper.
    options.env["VELL_TEST_ORPHAN_GRACE_SECS"] = "3600";
    std::vector<std::string> argv = {bin->vell.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return user->run(argv, options);
  };
  auto started = as_user({"live", "start", "x", "--period", "0"}, false);
  ASSERT_EQ(started.status, 0) << started.out << started.err;
  auto wrapper = wrapper_in(home);
  ASSERT_TRUE(wrapper);
  std::vector<Held> theirs = {hold(*wrapper)};
  ASSERT_TRUE(theirs[0].runs());
  every_command_of_b_leaves(theirs, *wrapper, std::nullopt);
  auto stopped = as_user({"live", "stop", "x"}, true);
  EXPECT_EQ(stopped.status, 0) << stopped.err;
  EXPECT_TRUE(eventually([&] { return !theirs[0].runs(); })) << "the user's own stop left its wrapper";
}

}  // namespace
