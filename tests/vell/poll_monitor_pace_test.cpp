#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "vell/poll/monitor_pace.h"

namespace poll_monitor_pace_test {

using vell::poll::MonitorPace;
using Clock = MonitorPace::Clock;
using std::chrono::milliseconds;

// The Monitor's token bucket as Claude Code 2.1.328 keeps it: 10 tokens,
// one more each 2000 ms counted in whole periods from its start, one taken
// per event; an event without a token is dropped.
class MonitorBucket {
 public:
  explicit MonitorBucket(Clock::time_point start) : anchor_(start) {}
  bool try_consume(Clock::time_point now) {
    auto periods = (now - anchor_) / milliseconds(2000);
    if (periods > 0) {
      tokens_ = std::min<long>(10, tokens_ + periods);
      anchor_ += periods * milliseconds(2000);
    }
    if (tokens_ == 0) return false;
    --tokens_;
    return true;
  }

 private:
  long tokens_ = 10;
  Clock::time_point anchor_;
};

// A listener with a long backlog writes each batch as soon as its pace
// allows (or somewhat later); the Monitor, started up to 2 s before it,
// makes each batch an event between 200 ms and 1.2 s after the write (its
// batch window, and a read of the output that comes late). No event is
// ever dropped, and no two writes come closer than the gap.
TEST(MonitorPace, ABacklogWrittenAtItsPaceIsNeverDroppedByTheMonitor) {
  for (unsigned seed = 0; seed < 200; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    auto ms = [&](int lo, int hi) { return milliseconds(std::uniform_int_distribution<int>(lo, hi)(rng)); };
    Clock::time_point start{};
    MonitorBucket monitor(start - ms(0, 2000));
    MonitorPace pace(start);
    Clock::time_point now = start, last_event = start;
    std::optional<Clock::time_point> last_write;
    for (int batch = 0; batch < 60; ++batch) {
      now = std::max(now, pace.next_batch_at(now)) + ms(0, 300);
      if (last_write) {
        ASSERT_GE(now - *last_write, vell::poll::MONITOR_BATCH_GAP);
      }
      pace.wrote(now);
      last_write = now;
      last_event = std::max(last_event, now + ms(200, 1200));
      ASSERT_TRUE(monitor.try_consume(last_event)) << "batch " << batch << " dropped";
    }
  }
}

TEST(MonitorPace, ABurstGoesOutAtOnceUpToItsSizeThenAtTheRefillRate) {
  Clock::time_point start{};
  MonitorPace pace(start);
  EXPECT_EQ(pace.next_batch_at(start), start);
  Clock::time_point now = start;
  for (int i = 0; i < vell::poll::MONITOR_BURST; ++i) {
    now = pace.next_batch_at(now);
    pace.wrote(now);
  }
  // Eight batches at the gap took 10.5 s, in which four tokens came back.
  EXPECT_EQ(now - start, 7 * vell::poll::MONITOR_BATCH_GAP);
  for (int i = 0; i < 20; ++i) {
    now = pace.next_batch_at(now);
    pace.wrote(now);
  }
  auto rate = (now - start) / 27;
  EXPECT_GT(rate, vell::poll::MONITOR_BATCH_GAP);
  EXPECT_LE(rate, vell::poll::MONITOR_REFILL);
  // A quiet while fills the bucket again.
  now += 20 * vell::poll::MONITOR_REFILL;
  EXPECT_EQ(pace.next_batch_at(now), now);
}

TEST(MonitorBatch, TakesTextsUpToItsSizeButAlwaysTheFirst) {
  using vell::poll::MONITOR_BATCH_BYTES;
  vell::poll::MonitorBatch batch;
  EXPECT_TRUE(batch.add(std::string(MONITOR_BATCH_BYTES + 1, 'a')));  // alone, whatever its size
  EXPECT_FALSE(batch.add("b"));
  vell::poll::MonitorBatch two;
  EXPECT_TRUE(two.add(std::string(MONITOR_BATCH_BYTES - 1, 'a')));
  EXPECT_TRUE(two.add("b"));
  EXPECT_FALSE(two.add("c"));
  EXPECT_EQ(two.text(), std::string(MONITOR_BATCH_BYTES - 1, 'a') + "b");
}

}  // namespace poll_monitor_pace_test
