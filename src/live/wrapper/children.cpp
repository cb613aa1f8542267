// The wrapper's children and its stop signals. Each child the loop waits for
// runs through `run_child`; SIGTERM or SIGINT to the wrapper passes SIGTERM
// on to that child's process group (the inner poll then drops its listener
// cleanly, `claude` ends), and the loop ends at its next check.

#include <signal.h>

#include "common/proc.h"
#include "common/try.h"
#include "common/types.h"
#include "common/vellary/paths.h"
#include "common/wait.h"
#include "live/wrapper.h"
#include "live/wrapper/orphan.h"

namespace live::wrapper {
namespace {

// The signals that stop the wrapper.
constexpr int STOP_SIGNALS[] = {SIGTERM, SIGINT};

volatile sig_atomic_t stop_flag = 0;
// The child being waited for, 0 when none.
volatile sig_atomic_t current_child = 0;

void signal_current_child() {
  pid_t pid = current_child;
  // Only a child of ours that nobody has reaped yet: its id (and its group's)
  // cannot have passed to another process.
  if (pid > 0) common::process::signal_child_group(static_cast<uint64_t>(pid), SIGTERM);
}

void on_stop_signal(int) {
  stop_flag = 1;
  signal_current_child();
}

}  // namespace

void install_stop_handlers() {
  struct sigaction sa {};
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : STOP_SIGNALS) ::sigaction(sig, &sa, nullptr);
  // The wrapper runs detached; a vanished reader must not kill it.
  ::signal(SIGPIPE, SIG_IGN);
}

bool stop_requested() { return stop_flag != 0; }

bool wait_unless_stopped(std::span<pollfd> fds, std::chrono::steady_clock::time_point deadline) {
  // Held back from the look at the flag to the wait, which alone lets them
  // in: a stop in between is taken by the wait and ends it at once. Outside,
  // the handler runs at any time, to pass a stop on to the child.
  common::wait::SignalsHeld held(STOP_SIGNALS);
  if (stop_flag) return false;
  (void)common::wait::until(fds, deadline, &held.wait_mask());
  return !stop_flag;
}

SelfWatch::SelfWatch(const std::string& self_id) {
  auto self = common::types::read_info_at(common::vellary::perch_dir(self_id));
  session_ = common::proc::watch_process(self && self->parent_pid ? *self->parent_pid : 0);
  watch_.fd = session_.get();
  watch_.ended = [self_id] { return orphan::self_is_gone(self_id); };
}

std::expected<common::process::Output, common::process::Error> run_child(
    const common::process::Command& cmd, const common::process::Watch* watch) {
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (cmd.time_limit) deadline = std::chrono::steady_clock::now() + *cmd.time_limit;
  TRY_ASSIGN(auto child, common::process::Child::start(cmd));
  current_child = child.pid();
  // A stop that came between the last check and the start above.
  if (stop_flag) signal_current_child();
  auto out = child.communicate(deadline, nullptr, watch);
  current_child = 0;
  return out;
}

}  // namespace live::wrapper
