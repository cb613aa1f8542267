// How long one wait of the poll loop may last, and whether this run may
// hand over to another executable again.

#include <algorithm>
#include <chrono>

#include "common/env.h"
#include "common/time.h"
#include "vell/poll/loop_limits.h"

namespace vell::poll {

bool is_handoff_child() { return common::env::get(HANDOFF_CHILD_ENV).has_value(); }

std::chrono::steady_clock::time_point compute_loop_deadline(uint64_t base_wait_ms,
                                                            std::optional<int64_t> next_epoch) {
  auto now = std::chrono::steady_clock::now();
  // Clamped so that a huge wait cannot overflow the clock's representation.
  constexpr uint64_t MAX_WAIT_MS = uint64_t{1} << 40;
  auto base = now + std::chrono::milliseconds(std::min(base_wait_ms, MAX_WAIT_MS));
  if (!next_epoch) return base;
  int64_t wait_s = 0;
  if (__builtin_sub_overflow(*next_epoch, common::time::now_epoch_secs(), &wait_s)) {
    wait_s = *next_epoch > 0 ? INT64_MAX : 0;
  }
  wait_s = std::clamp<int64_t>(wait_s, 0, static_cast<int64_t>(MAX_WAIT_MS / 1000));
  return std::min(base, now + std::chrono::seconds(wait_s));
}

}  // namespace vell::poll
