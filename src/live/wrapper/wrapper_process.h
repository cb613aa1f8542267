#pragma once

// How others find, start and end the psyche wrapper of an agent. Its pid is
// kept in HOME/status/.psyche-wrapper-SELF.pid.
//
// "A wrapper of SELF" is a live process whose command line has
// `_psyche-wrapper` and SELF as its first two arguments (whatever the
// executable is called; `--` may stand between them when SELF begins with a
// dash). The pid file is only a hint: a pid in it is trusted, and signalled,
// only while its command line still says so and it is one of this store's
// processes (`common::proc::is_ours`).

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "common/proc.h"

namespace live::wrapper {

inline constexpr uint64_t DEFAULT_PERIOD_SECS = 1200;
// How long a wrapper has to end after SIGTERM before its group is killed.
inline constexpr std::chrono::milliseconds WRAPPER_TERM_GRACE{5000};

// Whether `args` (a command line without the executable's name) runs the
// wrapper of `self_id`.
bool is_wrapper_args(std::span<const std::string> args, std::string_view self_id);
// The same test of a whole command line, for `common::proc::is_ours`.
common::proc::Command wrapper_of(std::string_view self_id);
// The pid of a running wrapper of `self_id`: the pid file's when that
// process is one, else the first found in the process table. Never 0, 1, our
// own pid or one above INT_MAX.
[[nodiscard]]
std::optional<pid_t> running_wrapper(std::string_view self_id);
// The PERIOD argument of that wrapper's command line.
[[nodiscard]]
std::optional<uint64_t> wrapper_period(pid_t pid, std::string_view self_id);

// Replaces the pid file of `self_id` atomically (readers see the old pid or
// the new one, never a part), creating the status folder when missing.
[[nodiscard]]
std::expected<void, std::error_code> write_wrapper_pid_file(std::string_view self_id, pid_t pid);

struct WrapperLaunch {
  std::string self_id;  // already validated
  uint64_t period = DEFAULT_PERIOD_SECS;
  uint32_t gen = 1;
  std::string session_name;
  // Sets ZEK_WRAPPER_HANDOFF=1: the new wrapper carries on the session of
  // the psyche's hand-over record instead of starting one.
  bool handoff = false;
  // The executable to start; none: the running one.
  std::optional<std::filesystem::path> exe;
};

// Starts the wrapper detached (a session of its own, null standard streams)
// and then writes its pid file. The caller reaps it if it stays our child
// (`common::process::reap_if_exited`). The error is one line of text.
[[nodiscard]]
std::expected<pid_t, std::string> spawn_wrapper(const WrapperLaunch& launch);

// Ends the wrapper `pid` of `self_id`: SIGTERM, up to `grace` for it to end,
// then SIGKILL to its process group. Nothing is sent unless `pid` is still
// that wrapper. True when it is gone.
bool end_wrapper(pid_t pid, std::string_view self_id,
                 std::chrono::milliseconds grace = WRAPPER_TERM_GRACE);

// Ends what is left of a wrapper of `self_id` that died without its
// clean-up (SIGKILL, a crash): the processes of the session it led (its
// inner poll, its `claude` run and what that started), named by its pid
// file, once that pid runs no more. Only this store's processes are signalled.
void end_dead_wrapper_session(std::string_view self_id);

}  // namespace live::wrapper
