// The hand-off: a running poll gives its perch to a newer installed
// executable, which runs the same poll in its place.

#include <cstdio>

#include "common/child_argv.h"
#include "common/env.h"
#include "common/handoff.h"
#include "vell/poll.h"

namespace vell::poll {

bool under_wrapper() {
  return common::env::get(common::handoff::UNDER_WRAPPER_ENV) == std::optional<std::string>("1");
}

std::optional<std::filesystem::path> handoff_target() {
  auto target = common::handoff::handoff_available();
  if (!target || is_handoff_child()) return std::nullopt;
  return target;
}

int hand_over(const PollOptions& o, const std::filesystem::path& target,
              std::optional<common::listener::PerchListener>& listener) {
  if (under_wrapper()) {
    std::fprintf(stderr, "HANDOFF_DEFER:%s\n", o.id.c_str());
    std::fflush(stderr);
    listener->released = true;  // the wrapper hands over: leave the perch as it is
    return HANDOFF_DEFER_EXIT_CODE;
  }
  // Close ours first, so that no sender writes to a socket nobody reads
  // while the successor binds its own.
  listener.reset();
  auto status = common::handoff::spawn_and_wait_inherit_stdio(
      target.string(), common::child_argv::successor_poll_argv(
          o.id, o.live, o.psyche,
          {.once = o.once,
           .timeout_ms = o.timeout,
           .pulse_interval_secs = o.pulse_interval,
           .monitor = o.monitor}),
      {{HANDOFF_CHILD_ENV, "1"}});
  if (!status) {
    std::fprintf(stderr, "HANDOFF_FAILED: cannot start %s: %s\n", target.c_str(),
                 status.error().message().c_str());
    return 1;
  }
  // Status 2 means a deferred hand-off and nothing else.
  int code = status->code;
  return code == HANDOFF_DEFER_EXIT_CODE || code < 0 ? 1 : code;
}

}  // namespace vell::poll
