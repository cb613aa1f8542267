/*
 * Checks how environment variables replace built-in figures for times and for a git factor. Each
 * row holds its variable in a ScopedEnv while the getter runs, and the answer changes from row to
 * row, so the getters must read the environment on each call and not keep a first result.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "common/test_overrides.h"
#include "support/temp_dir.h"

namespace {

using testing_support::ScopedEnv;

TEST(TestOverrides, OnlyPositiveIntegersReplaceTheFigure) {
  // A null value means the variable is not set. The text must be digits throughout: "5s" gives
  // 900, not 5.
  const std::vector<std::pair<const char*, uint64_t>> cases = {
      {nullptr, 900}, {"", 900},   {"0", 900},  {"-5", 900}, {"+5", 900},
      {"5s", 900},    {" 5", 900}, {"abc", 900}, {"5", 5},   {"86400", 86400},
  };
  for (const auto& [value, expected] : cases) {
    ScopedEnv env("VELL_TEST_ECHO_WINDOW_SECS", value);
    EXPECT_EQ(common::test_overrides::echo_window_secs(), expected) << (value ? value : "unset");
  }
  ScopedEnv fresh("VELL_TEST_FRESH_SESSION_SECS", nullptr);
  EXPECT_EQ(common::test_overrides::fresh_session_secs(), 86400u);
  // The git factor has a ceiling, so that no value makes a limit overflow.
  for (const auto& [value, expected] : std::vector<std::pair<const char*, uint64_t>>{
           {nullptr, 1}, {"0", 1}, {"16", 16}, {"100", 100}, {"18446744073709551615", 100}}) {
    // The last row is the largest 64-bit value, and is cut to 100 like any figure above it.
    ScopedEnv factor("VELL_TEST_GIT_TIME_FACTOR", value);
    EXPECT_EQ(common::test_overrides::git_time_factor(), expected) << (value ? value : "unset");
  }
}

}  // namespace
