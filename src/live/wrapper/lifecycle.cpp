#include "live/wrapper/lifecycle.h"

#include "common/control_text.h"
#include "common/time.h"
#include "common/vellary/home.h"
#include "live/wrapper.h"
#include "vell/poll/delivery_line.h"

namespace live::wrapper::lifecycle {

using Clock = std::chrono::steady_clock;

std::vector<int64_t> stale_signoff_ids(std::string_view psyche_id,
                                       const std::vector<common::spool::SpoolRow>& rows) {
  std::vector<int64_t> ids;
  for (const auto& row : rows) {
    // Only what the poll would print as it is can end a wrapper; a message
    // that quotes the tag reaches the psyche escaped, as prose.
    auto line = vell::poll::delivery_line(psyche_id, row.from_id, row.body);
    if (line && *line == row.body && common::control_text::is_init_signoff_envelope(row.body)) {
      ids.push_back(row.id);
    }
  }
  return ids;
}

void drain_stale_init_signoffs(WrapperState& state) {
  auto dir = common::vellary::vellary_dir();
  auto rows = common::spool::peek_all(state.psyche_id(), dir);
  if (!rows) return;
  auto ids = stale_signoff_ids(state.psyche_id(), *rows);
  if (ids.empty()) return;
  auto marked = common::spool::mark_delivered(state.psyche_id(), ids, dir);
  if (!marked) {
    // Left waiting, the first poll would end this wrapper through its
    // signoff arm: say so rather than claim the drain.
    state.log().line("failed to discard " + std::to_string(ids.size()) +
                     " stale INIT_SIGNOFF(s) from spool for " + state.psyche_id() + ": " +
                     marked.error().text());
    return;
  }
  state.log().line("discarded " + std::to_string(ids.size()) +
                   " stale INIT_SIGNOFF(s) from spool for " + state.psyche_id());
}

int64_t instant_to_epoch(Clock::time_point instant) {
  int64_t now = common::time::now_epoch_secs();
  auto since = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - instant).count();
  return now - since;
}

Clock::time_point epoch_to_instant(int64_t epoch) {
  auto current = Clock::now();
  int64_t now = common::time::now_epoch_secs();
  int64_t age = 0;
  if (__builtin_sub_overflow(now, epoch, &age)) age = INT64_MAX;
  if (age <= 0) return current;
  // The instant that far back must fit the clock's representation.
  int64_t age_ticks = 0, back = 0;
  constexpr int64_t per_sec = Clock::period::den / Clock::period::num;
  if (__builtin_mul_overflow(age, per_sec, &age_ticks) ||
      __builtin_sub_overflow(current.time_since_epoch().count(), age_ticks, &back)) {
    return current;
  }
  return Clock::time_point(Clock::duration(back));
}

}  // namespace live::wrapper::lifecycle
