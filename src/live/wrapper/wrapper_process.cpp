// Finding, starting and ending the psyche wrapper of an agent.

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>

#include "common/child_argv.h"
#include "common/file.h"
#include "common/handoff.h"
#include "common/proc.h"
#include "common/process.h"
#include "common/text.h"
#include "common/wait.h"
#include "live/wrapper/wrapper_process.h"
#include "live/wrapper_state.h"

namespace live::wrapper {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view WRAPPER_COMMAND = "_psyche-wrapper";

// A pid that may be trusted or signalled at all: kill() reads 0, -1 and
// negative ids as groups, 1 is init, and our own is never a wrapper to end.
bool plausible_pid(int64_t pid) { return pid > 1 && pid <= INT_MAX && pid != ::getpid(); }

// A pid as a pid file holds it: ten digits at most, no sign, within a
// pid_t, so that no larger number is taken for the pid it wraps round to
// (every caller then asks `plausible_pid`, which refuses our own too).
std::optional<uint32_t> pid_in_file(std::string_view text) {
  using common::proc::PidRange, common::proc::PidWidth;
  return common::proc::parse_pid(text, PidRange::Signalable, PidWidth::Kernel);
}

// The arguments after the executable's name, of a live process.
std::optional<std::vector<std::string>> args_of(pid_t pid) {
  if (!common::proc::is_process_alive(static_cast<uint32_t>(pid))) return std::nullopt;
  auto argv = common::proc::process_argv(static_cast<uint32_t>(pid));
  if (!argv || argv->empty()) return std::nullopt;
  argv->erase(argv->begin());
  return argv;
}

bool is_wrapper_of(pid_t pid, std::string_view self_id) {
  if (!plausible_pid(pid)) return false;
  // A wrapper of the same id in another store (another home, another user)
  // is not ours: its agent is another one.
  return common::proc::is_ours(static_cast<uint32_t>(pid), wrapper_of(self_id));
}

// The positionals after `_psyche-wrapper` (past a `--`).
std::span<const std::string> wrapper_positionals(std::span<const std::string> args) {
  if (args.empty() || args[0] != WRAPPER_COMMAND) return {};
  args = args.subspan(1);
  if (!args.empty() && args[0] == "--") args = args.subspan(1);
  return args;
}

std::optional<pid_t> scan_for_wrapper(std::string_view self_id) {
  for (uint32_t pid : common::proc::process_ids()) {
    if (is_wrapper_of(static_cast<pid_t>(pid), self_id)) return static_cast<pid_t>(pid);
  }
  return std::nullopt;
}

// Whether the process behind `pidfd` ends within `wait`.
bool ends_within(int pidfd, std::chrono::milliseconds wait) {
  auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    pollfd p{pidfd, POLLIN, 0};
    auto woke = common::wait::until({&p, 1}, deadline);
    if (woke != common::wait::Woke::Signal) return woke == common::wait::Woke::Ready;
  }
}

}  // namespace

bool is_wrapper_args(std::span<const std::string> args, std::string_view self_id) {
  auto positionals = wrapper_positionals(args);
  return !positionals.empty() && positionals[0] == self_id;
}

common::proc::Command wrapper_of(std::string_view self_id) {
  return [id = std::string(self_id)](const std::vector<std::string>& argv) {
    return !argv.empty() && is_wrapper_args(std::span<const std::string>(argv).subspan(1), id);
  };
}

std::optional<pid_t> running_wrapper(std::string_view self_id) {
  auto text = common::file::read_to_string(live::wrapper_state::psyche_wrapper_pid_file(self_id));
  if (text) {
    auto pid = pid_in_file(*text);
    if (pid && is_wrapper_of(static_cast<pid_t>(*pid), self_id)) return static_cast<pid_t>(*pid);
  }
  // A missing, stale or half-replaced pid file must not let a second
  // wrapper start beside a running one.
  return scan_for_wrapper(self_id);
}

std::optional<uint64_t> wrapper_period(pid_t pid, std::string_view self_id) {
  if (!plausible_pid(pid)) return std::nullopt;
  auto args = args_of(pid);
  if (!args || !is_wrapper_args(*args, self_id)) return std::nullopt;
  auto positionals = wrapper_positionals(*args);
  if (positionals.size() < 2) return std::nullopt;
  auto period = common::text::parse_u64(positionals[1]);
  if (!period) return std::nullopt;
  return *period;
}

std::expected<void, std::error_code> write_wrapper_pid_file(std::string_view self_id, pid_t pid) {
  return common::file::atomic_write_string(live::wrapper_state::psyche_wrapper_pid_file(self_id),
                                           std::to_string(pid));
}

std::expected<pid_t, std::string> spawn_wrapper(const WrapperLaunch& launch) {
  fs::path exe = launch.exe ? *launch.exe : common::proc::current_exe();
  auto cmd = common::process::command(
      exe.string(), common::child_argv::psyche_wrapper_argv(launch.self_id, launch.period,
                                                            launch.gen, launch.session_name));
  if (launch.handoff) {
    cmd.env.emplace_back(common::handoff::WRAPPER_HANDOFF_ENV, "1");
  } else {
    cmd.env_remove.emplace_back(common::handoff::WRAPPER_HANDOFF_ENV);
  }
  auto pid = common::process::spawn_detached(cmd);
  if (!pid) return std::unexpected("cannot start " + exe.string() + ": " + pid.error().message());
  if (auto written = write_wrapper_pid_file(launch.self_id, *pid); !written) {
    // The wrapper runs all the same, and the process table still finds it.
    std::fprintf(stderr, "WARNING: wrapper pid file not written for %s: %s (continuing)\n",
                 launch.self_id.c_str(), written.error().message().c_str());
  }
  return *pid;
}

void end_dead_wrapper_session(std::string_view self_id) {
  auto text = common::file::read_to_string(live::wrapper_state::psyche_wrapper_pid_file(self_id));
  if (!text) return;
  auto leader = pid_in_file(*text);
  if (!leader || !plausible_pid(*leader)) return;
  auto sid = static_cast<uint32_t>(*leader);
  // A session id is not given out again while a process of the session is
  // left; a leader that runs is a wrapper (ended otherwise) or a stranger.
  if (common::proc::is_process_alive(sid)) return;
  for (uint32_t member : common::proc::process_ids()) {
    if (!plausible_pid(member)) continue;
    if (common::proc::session_of(member) != sid) continue;
    // Checked again through the pidfd's pin, so that the signal reaches the
    // process that was checked.
    common::proc::signal_if_ours(member, SIGKILL, [&](const std::vector<std::string>&) {
      return common::proc::session_of(member) == sid;
    });
  }
}

bool end_wrapper(pid_t pid, std::string_view self_id, std::chrono::milliseconds grace) {
  if (!plausible_pid(pid)) return false;
  // The pidfd pins the process: once its command line has been checked, a
  // signal through it can reach no other process that took the id later.
  common::proc::Pidfd pidfd = common::proc::Pidfd::open(static_cast<uint32_t>(pid));
  if (!pidfd.valid()) return errno == ESRCH;
  // Whatever runs under that id now, the wrapper is gone.
  if (!is_wrapper_of(pid, self_id)) return true;
  if (!pidfd.signal(SIGTERM)) return errno == ESRCH;
  if (ends_within(pidfd.get(), grace)) return true;
  // Still the wrapper (the pidfd has not become readable), and a session
  // leader since its start: its group is the one it leads.
  if (::getpgid(pid) == pid) {
    ::kill(-pid, SIGKILL);
  } else {
    pidfd.signal(SIGKILL);
  }
  return ends_within(pidfd.get(), std::chrono::milliseconds(2000));
}

}  // namespace live::wrapper
