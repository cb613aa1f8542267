#pragma once

// The psyche wrapper run as the built `vell` in a fresh home, with the
// stand-in `claude` first on PATH: the fixture of the wrapper's binary tests.
// `home` is the store; a case that moves it to another folder of `tmp`
// names it in `env` for the children.
//
//   setup("a"); setup("a-psyche");
//   fake.script(...);
//   start_wrapper();               // `_psyche-wrapper a 0 1 a-psyche-g1`
//   ASSERT_TRUE(log_has("..."));   // waits up to 30 s
//   EXPECT_EQ(wait_wrapper(), 0);

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/child_argv.h"
#include "common/control_text.h"
#include "common/registry.h"
#include "live/wrapper.h"
#include "live/wrapper_state.h"
#include "support/child.h"
#include "support/fake_claude.h"
#include "support/machine_scale.h"
#include "support/run.h"
#include "support/temp_dir.h"

namespace testing_support::wrapper_binary {

namespace fs = std::filesystem;
using testing_support::eventually;
using namespace std::chrono_literals;
using Json = FakeClaude::Json;

inline std::string read_proc(pid_t pid, const char* what) {
  return testing_support::read_file(fs::path("/proc") / std::to_string(pid) / what);
}

// Every process whose environment names `home` as ZEK_HOME: what a test
// started, and what those started in turn, however they were detached.
inline std::vector<pid_t> processes_of(const fs::path& home) {
  std::string needle = "ZEK_HOME=" + home.string();
  needle.push_back('\0');
  std::vector<pid_t> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    pid_t pid = static_cast<pid_t>(std::atoi(entry.path().filename().c_str()));
    if (pid <= 0 || pid == ::getpid()) continue;
    std::string env = read_proc(pid, "environ");
    if (env.find(needle) == std::string::npos) continue;
    // A zombie has no environment left to read; one that does is running.
    out.push_back(pid);
  }
  return out;
}

// Whether `child` is a zombie child of `parent`: ended, never reaped.
inline bool is_zombie_of(pid_t child, pid_t parent) {
  std::string stat = read_proc(child, "stat");
  auto close = stat.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream rest(stat.substr(close + 2));
  char state = 0;
  pid_t ppid = 0;
  rest >> state >> ppid;
  return ppid == parent && state == 'Z';
}

// Claude Code's manifest in `config`, naming `install` as the plugin's copy
// (replaced whole, as Claude Code does).
inline void write_manifest(const fs::path& config, const fs::path& install) {
  fs::create_directories(config / "plugins");
  Json manifest = {{"version", 2},
                   {"plugins", {{"zek@tessary", Json::array({{{"installPath", install.string()},
                                                                {"version", "2.0.0"}}})}}}};
  testing_support::write_file(config / "plugins" / "installed_plugins.json.tmp", manifest.dump());
  fs::rename(config / "plugins" / "installed_plugins.json.tmp",
             config / "plugins" / "installed_plugins.json");
}

// The mounts of a test of a store that stops taking writes for a while,
// undone in reverse order when it goes. Each gives the error of mount(2)
// when it failed (it needs root, in a machine that allows mounts), for the
// skip that says so.
struct TestMounts {
  std::vector<fs::path> at;
  TestMounts() = default;
  TestMounts(const TestMounts&) = delete;
  TestMounts& operator=(const TestMounts&) = delete;
  ~TestMounts() {
    while (!at.empty()) undo_last();
  }
  // A small tmpfs of its own at `dir`, which fills soon.
  std::optional<std::string> tmpfs(const fs::path& dir) {
    fs::create_directories(dir);
    if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=4m,mode=0700") != 0) {
      return std::strerror(errno);
    }
    at.push_back(dir);
    return std::nullopt;
  }
  // `dir` read-only from now on (a bind of it over itself, remounted
  // read-only): every open for writing fails with EROFS.
  std::optional<std::string> read_only(const fs::path& dir) {
    if (::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      return std::strerror(errno);
    }
    at.push_back(dir);
    if (::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
      return std::strerror(errno);
    }
    return std::nullopt;
  }
  void undo_last() {
    ::umount2(at.back().c_str(), MNT_DETACH);
    at.pop_back();
  }
};

// Fills `file` until its file system refuses more.
inline void fill(const fs::path& file) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  std::string chunk(64 * 1024, 'x');
  while (::write(fd, chunk.data(), chunk.size()) > 0) {
  }
  std::string byte(1, 'x');
  while (::write(fd, byte.data(), 1) > 0) {
  }
  ::close(fd);
}

class WrapperBinary : public ::testing::Test {
 protected:
  FreshHome fresh{"home"};
  const TempDir& tmp = fresh.folder();
  fs::path home = fresh.path();
  FakeClaude fake{tmp / "fake"};
  std::map<std::string, std::optional<std::string>> env = base_env();
  Child wrapper;
  // The executable the wrappers start as (and so run their inner polls
  // from); none: the built one.
  std::optional<fs::path> binary;

  std::map<std::string, std::optional<std::string>> base_env(bool with_ccs = false) {
    auto e = fake.env(with_ccs);
    e["ZEK_HOME"] = home.string();
    e["VELL_SESSION_ID"] = std::nullopt;
    e["ZEK_WRAPPER_HANDOFF"] = std::nullopt;
    e["VELL_TEST_ECHO_WINDOW_SECS"] = std::nullopt;
    e["VELL_TEST_FRESH_SESSION_SECS"] = std::nullopt;
    e["VELL_TEST_ORPHAN_GRACE_SECS"] = std::nullopt;
    e["GIT_CONFIG_GLOBAL"] = "/dev/null";
    return e;
  }

  void TearDown() override {
    wrapper.kill();
    wait_wrapper(5s);
    for (pid_t pid : processes_of(home)) ::kill(pid, SIGKILL);
  }

  testing_support::RunResult vell(const std::vector<std::string>& args,
                                  const std::string& input = "") {
    testing_support::RunOptions options;
    options.env = env;
    options.stdin_text = input;
    options.cwd = tmp.path().string();
    return testing_support::run_vell(args, options);
  }

  void setup(const std::string& id) { ASSERT_EQ(vell({"setup", id}).status, 0) << id; }
  // a-psyche as the wrapper's inner polls leave it: state psyche, `ready`.
  void psyche_perch() {
    ASSERT_EQ(vell({"poll", "a-psyche", "--psyche", "--once", "--timeout", "100",
                    "--pulse-interval", "1"})
                  .status,
              0);
  }

  // Starts `_psyche-wrapper a PERIOD 1 a-psyche-g1` in the background.
  void start_wrapper(uint64_t period = 0) { wrapper = start_wrapper_of("a", period); }
  // The same for `self`, its id guarded as the tool guards it.
  Child start_wrapper_of(const std::string& self, uint64_t period = 0) {
    std::vector<std::string> argv{binary ? binary->string() : testing_support::vell_binary()};
    for (auto& w : common::child_argv::psyche_wrapper_argv(self, period, 1, self + "-psyche-g1")) {
      argv.push_back(std::move(w));
    }
    return Child::start(argv, {.env = env,
                               .cwd = tmp.path().string(),
                               .out = Output::Inherit,
                               .err = Output::Inherit,
                               .in = Input::Inherit});
  }

  // The wrapper's exit status, or -1 while it still runs after `limit`.
  int wait_wrapper(std::chrono::milliseconds limit = machine_scale::hang_bound(30s)) {
    return wrapper.wait_status(limit);
  }

  std::string log(const std::string& self = "a") const {
    return testing_support::read_file(home / "logs" / ("psyche-" + self + ".log"));
  }
  // How often `text` is in the log; with `before`, only ahead of the first `before`.
  size_t count_in_log(const std::string& text, const std::string& before = {}) const {
    std::string l = log();
    if (!before.empty()) l = l.substr(0, l.find(before));
    size_t n = 0;
    for (size_t at = l.find(text); at != std::string::npos; at = l.find(text, at + 1)) ++n;
    return n;
  }
  bool log_has(const std::string& text, const std::string& self = "a") const {
    return eventually([&] { return log(self).find(text) != std::string::npos; });
  }
  // Waits until the stand-in has been called `n` times.
  bool calls_reach(size_t n) {
    return eventually([&] { return fake.calls().size() >= n; });
  }
  // Takes what waits in `id`'s spool.
  std::string drain(const std::string& id) {
    return vell({"poll", id, "--once", "--timeout", "200", "--pulse-interval", "1"}).out;
  }
  // As `drain`, once a delivery has come: for one that the wrapper sends a
  // moment after it logs it.
  std::string drain_delivery(const std::string& id) {
    std::string out;
    eventually([&] { return !common::control_text::is_pulse_trigger(out = drain(id)); });
    return out;
  }
  std::string session_uuid() const {
    auto rec = live::wrapper_state::parse(
        testing_support::read_file(home / "vellary" / "a-psyche" / "wrapper-state.json"));
    return rec ? rec->session_uuid : "";
  }
  // The inner poll the wrapper runs now, once it listens: past its own
  // set-up (its stop signals caught, `ready` written), which ends before it
  // registers.
  pid_t inner_poll() {
    pid_t found = -1;
    eventually([&] {
      for (pid_t pid : processes_of(home)) {
        std::string cmdline = read_proc(pid, "cmdline");
        if (cmdline.find(std::string("poll\0a-psyche", 12)) != std::string::npos) found = pid;
      }
      return found > 0 && common::registry::lookup_pid("a-psyche", home / "vellary") ==
                              static_cast<uint32_t>(found);
    });
    return found;
  }
  // The inner poll once it waits for a connection (in ppoll(2)): past its
  // last look at `ready`, so a marker removed now is seen by the wrapper
  // after this pass, not by the poll before it serves.
  pid_t inner_poll_waiting() {
    pid_t found = inner_poll();
    if (found <= 0) return found;
    std::string waiting = std::to_string(SYS_ppoll) + " ";
    eventually([&] { return read_proc(found, "syscall").starts_with(waiting); });
    return found;
  }
};

// Has the psyche of `state` carry on session `uuid` (one the stand-in knows).
inline void use_session(live::wrapper::WrapperState& state, const std::string& uuid) {
  state.psyche().carry_on(uuid, state.psyche().gen(), state.psyche().last_fresh_launch());
}

// A wrapper's state in this process, for its steps one by one: the home, the
// stand-in `claude` on PATH, and the state of `a` (cold, period 0).
class WrapperInProcess : public ::testing::Test {
 protected:
  TempDir tmp;
  FakeClaude fake{tmp / "fake"};
  FreshHome home;
  ScopedEnv handoff{"ZEK_WRAPPER_HANDOFF", nullptr};
  FakeClaudeInProcess on_path{fake};
  ScopedEnv git_config{"GIT_CONFIG_GLOBAL", "/dev/null"};
  live::wrapper::WrapperState state = live::wrapper::WrapperState::create("a", 0, 1, "a-psyche-g1");

  std::string log() const { return read_file(state.log().path()); }
  bool logged(const std::string& text) const { return log().find(text) != std::string::npos; }
};

}  // namespace testing_support::wrapper_binary
