// The hand-off: a running poll gives its perch to another installed
// executable, which runs the same poll in its place, in the form this one
// printed. The successor may be an older version (a plugin installed again
// at an earlier release): it is given only words it takes, and one that
// fails leaves the perch to this run again.

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <string_view>

#include "common/child_argv.h"
#include "common/env.h"
#include "common/handoff.h"
#include "common/proc.h"
#include "common/process.h"
#include "common/registry.h"
#include "common/test_overrides.h"
#include "common/vellary/home.h"
#include "common/vellary/liveness.h"
#include "common/vellary/paths.h"
#include "common/vellary/perch_life.h"
#include "vell/poll/handoff.h"
#include "vell/poll/loop_limits.h"
#include "vell/poll/wrapper_contract.h"

namespace vell::poll {
namespace {

namespace fs = std::filesystem;

constexpr const char* CLAUDE_CODE_ENV = "CLAUDECODE";
constexpr std::string_view MONITOR_FORM = "monitor";
constexpr std::string_view LINES_FORM = "lines";

// A sound successor takes the perch in milliseconds, but its own waits may
// hold it up: the perch record's lock (10 s) and the registry's busy wait
// (5 s). Past twice that it is taken to hang, and the perch is heard again.
std::chrono::seconds take_within() {
  return std::chrono::seconds(common::test_overrides::handoff_take_secs());
}
// `poll --help` prints at once; a successor that does not is given no word
// that depends on it.
constexpr std::chrono::seconds HELP_WITHIN{5};
constexpr size_t HELP_UP_TO = 1u << 16;

// Time for a successor told to stop to end through its own path, which
// gives the perch back in order.
constexpr std::chrono::seconds END_GRACE{2};

bool claude_code_marked() {
  return common::env::get(CLAUDE_CODE_ENV) == std::optional<std::string>("1");
}

// One file as it was: an executable installed again at the same path is
// another one.
struct FileMark {
  dev_t dev = 0;
  ino_t ino = 0;
  int64_t mtime_sec = 0;
  int64_t mtime_nsec = 0;
  bool operator==(const FileMark&) const = default;
};

std::optional<FileMark> mark_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return FileMark{st.st_dev, st.st_ino, st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}

// The successor that failed this run's hand-off: no other goes to it.
std::optional<FileMark>& failed_successor() {
  static std::optional<FileMark> mark;
  return mark;
}

// An older successor chose the Monitor form by CLAUDECODE alone, for a
// stream poll that is neither --live nor --psyche: so it is told the form
// this run prints that way too.
void tell_older_successor(const PollOptions& o, common::process::EnvPairs& env,
                          std::vector<std::string>& remove) {
  if (o.psyche || o.once || o.live) return;
  bool monitor = reads_through_monitor(o);
  if (monitor == claude_code_marked()) return;
  if (monitor) {
    env.emplace_back(CLAUDE_CODE_ENV, "1");
  } else {
    remove.emplace_back(CLAUDE_CODE_ENV);
  }
}

// Whether the successor `pid` (or a process it started: an installed
// launcher script may run the executable as its child) listens for the
// perch now.
bool took_the_perch(const std::string& id, pid_t pid) {
  auto listener = common::registry::lookup_pid(id, common::vellary::vellary_dir());
  if (!listener) return false;
  auto successor = static_cast<uint32_t>(pid);
  return *listener == successor || common::proc::descends_from(*listener, successor);
}

// Whether `target` takes --monitor, as its `poll --help` says. The oldest
// versions refuse the word (they read the form from CLAUDECODE); one takes
// it but reads the form from nothing else, so it must be given the word.
bool takes_monitor_word(const fs::path& target) {
  namespace process = common::process;
  auto cmd = process::command(target.string(), {"poll", "--help"});
  cmd.err = process::Stream::Null;
  cmd.time_limit = HELP_WITHIN;
  cmd.capture_limit = HELP_UP_TO;
  auto help = process::run(cmd);
  if (!help || !help->status.success() || help->timed_out) return false;
  const std::string_view text = help->out;
  constexpr std::string_view WORD = "--monitor";
  for (size_t at = text.find(WORD); at != std::string_view::npos; at = text.find(WORD, at + 1)) {
    size_t end = at + WORD.size();
    // The word whole, not the start of a longer option.
    if (end == text.size() || (!std::isalnum(static_cast<unsigned char>(text[end])) &&
                               text[end] != '-' && text[end] != '_')) {
      return true;
    }
  }
  return false;
}

// The perch is ours again, recorded and bound as at the start of the run;
// the run's exit status when it cannot be, or was stopped meanwhile.
std::optional<int> listen_again(const PollOptions& o, std::chrono::milliseconds accept_wait,
                                std::optional<sigset_t> wait_mask,
                                std::optional<common::listener::PerchListener>& listener) {
  namespace vellary = common::vellary;
  auto earlier = common::types::read_info_at(vellary::perch_dir(o.id));
  auto state = earlier ? earlier->state : common::types::PerchState::Listener;
  auto pid = static_cast<uint32_t>(::getpid());
  if (auto up = vellary::record_perch(o.id, o.mode, common::types::PidValue::number(pid), state,
                                      o.session_id);
      !up) {
    std::fprintf(stderr, "%s\n", up.error().c_str());
    return 1;
  }
  auto bound = common::listener::bind_perch_listener(o.id, accept_wait);
  if (!bound) {
    common::listener::set_info_pid_busy(vellary::info_file(o.id), pid);
    std::fprintf(stderr, "POLL_FAILED: %s\n", bound.error().c_str());
    return 1;
  }
  bound->wait_mask = wait_mask;
  listener.emplace(std::move(*bound));
  // A stop while the perch was not ours found no listener to end: seen here,
  // once registered, as at the start of the run.
  if (!vellary::is_ready(o.id)) return 0;
  return std::nullopt;
}

}  // namespace

bool under_wrapper() {
  return common::env::get(common::handoff::UNDER_WRAPPER_ENV) == std::optional<std::string>("1");
}

bool handed_monitor_form() {
  if (!is_handoff_child()) return false;
  if (auto form = common::env::get(common::handoff::HANDOFF_FORM_ENV)) return *form == MONITOR_FORM;
  // From an older version, which names no form.
  return claude_code_marked();
}

bool reads_through_monitor(const PollOptions& o) {
  if (o.psyche || o.once) return false;
  return o.live || o.monitor || handed_monitor_form();
}

std::optional<fs::path> handoff_target() {
  auto target = common::handoff::handoff_available();
  if (!target || is_handoff_child()) return std::nullopt;
  if (failed_successor() && mark_of(*target) == failed_successor()) return std::nullopt;
  return target;
}

std::optional<int> hand_over(const PollOptions& o, const fs::path& target,
                             std::optional<common::listener::PerchListener>& listener) {
  if (under_wrapper()) {
    std::fprintf(stderr, "HANDOFF_DEFER:%s\n", o.id.c_str());
    std::fflush(stderr);
    listener->released = true;  // the wrapper hands over: leave the perch as it is
    return HANDOFF_DEFER_EXIT_CODE;
  }
  auto accept_wait = std::chrono::milliseconds(listener->accept_timeout_ms.value_or(500));
  auto wait_mask = listener->wait_mask;
  common::process::EnvPairs env{
      {HANDOFF_CHILD_ENV, "1"},
      {common::handoff::HANDOFF_FORM_ENV,
       std::string(reads_through_monitor(o) ? MONITOR_FORM : LINES_FORM)}};
  std::vector<std::string> remove;
  tell_older_successor(o, env, remove);
  // A --live stream prints for the Monitor in every version; a plain one
  // only with the word, or (oldest) by CLAUDECODE. Asked while the perch is
  // still heard here.
  bool monitor_word = reads_through_monitor(o) && !o.live && takes_monitor_word(target);
  // Close ours first, so that no sender writes to a socket nobody reads
  // while the successor binds its own.
  listener.reset();
  auto mark = mark_of(target);
  auto ran = common::handoff::run_successor(
      target.string(),
      common::child_argv::successor_poll_argv(
          o.id, o.live, o.psyche,
          {.once = o.once,
           .timeout_ms = o.timeout,
           .pulse_interval_secs = o.pulse_interval,
           .monitor = monitor_word}),
      env, remove, [&](pid_t pid) { return took_the_perch(o.id, pid); }, take_within(),
      END_GRACE);
  // Ended in order, or by a signal.
  if (ran && !ran->given_up && ran->status.code <= 0) return ran->status.code == 0 ? 0 : 1;
  // A successor that would not start, failed (refused our words, or could
  // not keep the perch) or hung before it listened: this run takes the perch
  // again, the frames sent meanwhile in the spool, and hands over to that
  // file no more.
  if (!ran) {
    std::fprintf(stderr, "HANDOFF_FAILED: cannot start %s: %s; this poll goes on listening for %s\n",
                 target.c_str(), ran.error().message().c_str(), o.id.c_str());
  } else if (ran->given_up) {
    std::fprintf(stderr, "HANDOFF_FAILED: %s did not take the perch within %lld s; this poll goes on listening for %s\n",
                 target.c_str(), static_cast<long long>(take_within().count()), o.id.c_str());
  } else {
    std::fprintf(stderr, "HANDOFF_FAILED: %s ended with status %d; this poll goes on listening for %s\n",
                 target.c_str(), ran->status.code, o.id.c_str());
  }
  std::fflush(stderr);
  if (mark) failed_successor() = mark;
  return listen_again(o, accept_wait, wait_mask, listener);
}

}  // namespace vell::poll
