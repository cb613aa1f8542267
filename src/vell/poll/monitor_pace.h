#pragma once

// Claude Code's Monitor makes one event of what it reads of a command's
// output at once, shows 3000 characters of it and cuts the rest, and passes
// 10 events at once, then one each 2 s, dropping the others unseen: a burst
// of messages would be lost to the model while counted delivered. A stream
// listener read through it writes each batch of deliveries in one write of
// at most MONITOR_BATCH_BYTES, batches at least MONITOR_BATCH_GAP apart,
// MONITOR_BURST of them at once, then one each MONITOR_REFILL: within the
// Monitor's bounds with room to spare. What waits meanwhile waits in the
// spool, where a hook may show it first.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vell::poll {

inline constexpr size_t MONITOR_BATCH_BYTES = 2800;
inline constexpr std::chrono::milliseconds MONITOR_BATCH_GAP{1500};
inline constexpr int MONITOR_BURST = 8;
inline constexpr std::chrono::milliseconds MONITOR_REFILL{2500};

class MonitorPace {
 public:
  using Clock = std::chrono::steady_clock;
  explicit MonitorPace(Clock::time_point start);
  // The earliest time at which the next batch may be written.
  Clock::time_point next_batch_at(Clock::time_point now);
  // A batch was written at `now`.
  void wrote(Clock::time_point now);

 private:
  void refill(Clock::time_point now);
  int tokens_ = MONITOR_BURST;
  Clock::time_point refilled_;
  std::optional<Clock::time_point> last_;
};

// The deliveries of one batch, in the order they were added.
class MonitorBatch {
 public:
  // Adds `text` when the batch is empty or it still fits in
  // MONITOR_BATCH_BYTES; false, adding nothing, when it does not.
  bool add(std::string_view text);
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

}  // namespace vell::poll
