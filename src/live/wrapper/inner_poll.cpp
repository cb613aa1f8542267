// The inner poll: one `vell poll SELF-psyche listen --psyche ... --once` per
// pass, run under the Self's watch; what its status says of the store, and
// the wait before the next try on a store that takes no writes.

#include <unistd.h>

#include <algorithm>

#include "common/child_argv.h"
#include "common/handoff.h"
#include "common/text.h"
#include "common/utf8.h"
#include "live/wrapper.h"
#include "live/wrapper/orphan.h"
#include "vell/poll/wrapper_contract.h"

namespace live::wrapper {

using common::text::trim_ascii_white_space;

uint64_t WrapperState::select_pulse_period() {
  if (next_pulse_override_) return *std::exchange(next_pulse_override_, std::nullopt);
  return period_;
}

std::optional<PollOutput> WrapperState::poll_psyche(bool no_defer) {
  uint64_t interval = select_pulse_period();
  auto cmd = common::process::command(exe_.string(),
                                      common::child_argv::psyche_poll_argv(psyche_id_, interval));
  cmd.env = {{common::handoff::UNDER_WRAPPER_ENV, "1"},
             {vell::poll::WRAPPER_PID_ENV, std::to_string(::getpid())}};
  // A poll that deferred to a hand-off we cannot make would return at once,
  // empty, on every pass, and end the wrapper after three.
  if (no_defer) cmd.env.emplace_back(common::handoff::HANDOFF_CHILD_ENV, "1");
  // The poll may wait a whole pulse period, or for ever with period 0: the
  // end of the Self's session (its process, or its `ready`) ends it cleanly,
  // so that the orphan check of the next pass comes at once.
  SelfWatch watch(self_id_);
  auto out = run_child(cmd, watch.get());
  if (!out) {
    log_.line("poll spawn FAILED: " + out.error().message());
    return std::nullopt;
  }
  if (out->watch_ended) log_.line("Self gone while the inner poll waited, poll ended");
  log_.line("poll exited code=" + std::to_string(out->status.code) +
            (out->status.signal ? " signal=" + std::to_string(out->status.signal) : std::string()) +
            " stderr=" + std::string(trim_ascii_white_space(common::utf8::lossy(out->err))));
  // A poll that failed took nothing: what it printed before its output
  // failed (a line cut short) is still pending, or back with its sender.
  int code = out->status.code;
  bool failed = code == 1 || code == vell::poll::STORE_TAKES_NO_WRITES_EXIT_CODE;
  return PollOutput{code, failed ? std::string() : common::utf8::lossy(out->out),
                    common::utf8::lossy(out->err), out->watch_ended};
}

bool failed_on_the_store(const PollOutput& polled) {
  return polled.exit_code == vell::poll::STORE_TAKES_NO_WRITES_EXIT_CODE &&
         trim_ascii_white_space(polled.out).empty();
}

void back_off_for_the_store(const WrapperState& state, uint32_t tries) {
  auto wait = FULL_DISK_FIRST_WAIT;
  for (uint32_t i = 1; i < tries && wait < FULL_DISK_LONGEST_WAIT; ++i) wait *= 2;
  wait = std::min(wait, FULL_DISK_LONGEST_WAIT);
  state.log().line("poll failed on a store that takes no writes (full, read-only or failing; try " +
                   std::to_string(tries) + "): not counted as empty; next poll in " +
                   std::to_string(wait.count()) + " s");
  using std::chrono::steady_clock;
  auto until = steady_clock::now() + wait;
  // The Self is looked at as the inner poll's watch looks: every second, and
  // at once when its session's process ends (a pidfd, which stays readable
  // from then on: waited on once).
  SelfWatch watch(state.self_id());
  pollfd session{watch.get()->fd, POLLIN, 0};
  size_t watched = session.fd >= 0 ? 1 : 0;
  auto next_look = steady_clock::now();
  while (steady_clock::now() < until && !common::process::stop_requested()) {
    if (steady_clock::now() >= next_look) {
      if (orphan::self_is_gone(state.self_id())) return;
      next_look += watch.get()->every;
    }
    if (!common::process::wait_unless_stopped({&session, watched}, std::min(until, next_look))) {
      return;
    }
    if (watched == 1 && session.revents != 0) {
      watched = 0;
      next_look = steady_clock::now();
    }
  }
}

}  // namespace live::wrapper
