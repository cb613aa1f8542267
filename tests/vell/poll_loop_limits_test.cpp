/*
 * Checks the environment test for a hand-off child and the deadline of a poll loop, which is the
 * sooner of a timeout in milliseconds and an optional alarm in epoch seconds.
 */
#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "vell/poll/loop_limits.h"

namespace poll_loop_limits_test {

using namespace vell::poll;
using testing_support::ScopedEnv;

TEST(PollHandoff, IsHandoffChild) {
  {
    ScopedEnv unset(HANDOFF_CHILD_ENV, nullptr);
    EXPECT_FALSE(is_handoff_child());
  }
  {
    // Being set is what counts, so an empty value still marks a child, while the lone byte 0xFF
    // below, which is not valid UTF-8, does not.
    ScopedEnv empty(HANDOFF_CHILD_ENV, "");
    EXPECT_TRUE(is_handoff_child());
  }
  {
    ScopedEnv bad(HANDOFF_CHILD_ENV, "\xFF");
    EXPECT_FALSE(is_handoff_child());
  }
}

TEST(PollDeadline, BoundedByNextAlarm) {
  using namespace std::chrono;
  // Alarms are in whole seconds, so cutting off the current fraction can move a deadline by almost
  // 1 s; the other 100 ms allow for running time.
  auto near = [](steady_clock::time_point got, steady_clock::time_point want) {
    return got >= want - milliseconds(1100) && got <= want + milliseconds(1100);
  };
  auto now = steady_clock::now();
  int64_t secs = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
  EXPECT_TRUE(near(compute_loop_deadline(500, secs + 2), now + milliseconds(500)));
  auto due_now = compute_loop_deadline(5000, secs);
  // The clock is read again after the call, so a deadline equal to the call's own "now" passes.
  EXPECT_LE(due_now, steady_clock::now());
  auto due_past = compute_loop_deadline(5000, secs - 100);
  EXPECT_LE(due_past, steady_clock::now());
  EXPECT_TRUE(near(compute_loop_deadline(1000, std::nullopt), now + seconds(1)));
  EXPECT_TRUE(near(compute_loop_deadline(60000, secs + 3), now + seconds(3)));
  // Extremes neither overflow nor wrap into the past.
  EXPECT_GT(compute_loop_deadline(UINT64_MAX, std::nullopt), steady_clock::now() + hours(1));
  EXPECT_GT(compute_loop_deadline(UINT64_MAX, INT64_MAX), steady_clock::now() + hours(1));
  auto long_past = compute_loop_deadline(UINT64_MAX, INT64_MIN);
  EXPECT_LE(long_past, steady_clock::now());
}

}  // namespace poll_loop_limits_test
