/*
 * Paces batches with a token bucket joined to a minimum gap: `next_batch_at` refills and gives the
 * earliest time, `wrote` spends a token and starts the gap.
 */
#include <algorithm>

#include "vell/poll/monitor_pace.h"

namespace vell::poll {

MonitorPace::MonitorPace(Clock::time_point start) : refilled_(start) {}

void MonitorPace::refill(Clock::time_point now) {
  if (tokens_ >= MONITOR_BURST) {
    refilled_ = now;
    return;
  }
  auto periods = (now - refilled_) / MONITOR_REFILL;
  if (periods <= 0) return;
  tokens_ = static_cast<int>(std::min<decltype(periods)>(MONITOR_BURST, tokens_ + periods));
  // Keeps the unfinished part of a period: 6 s past `refilled_` with no tokens, two are added and
  // `refilled_` moves 5 s, not 6.
  refilled_ = tokens_ >= MONITOR_BURST ? now : refilled_ + periods * MONITOR_REFILL;
}

MonitorPace::Clock::time_point MonitorPace::next_batch_at(Clock::time_point now) {
  refill(now);
  auto at = tokens_ > 0 ? now : refilled_ + MONITOR_REFILL;
  if (last_) at = std::max(at, *last_ + MONITOR_BATCH_GAP);
  return at;
}

void MonitorPace::wrote(Clock::time_point now) {
  refill(now);
  if (tokens_ > 0) --tokens_;
  last_ = now;
}

bool MonitorBatch::add(std::string_view text) {
  if (!text_.empty() && text_.size() + text.size() > MONITOR_BATCH_BYTES) return false;
  text_ += text;
  return true;
}

}  // namespace vell::poll
