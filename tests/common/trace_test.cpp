/*
 * Checks that tracing is off when ZEK_TRACE is unset, empty or exactly "0", and on for the other
 * values tried, even "false" and "00".
 */
#include <gtest/gtest.h>

#include "common/trace.h"
#include "support/temp_dir.h"

namespace {

using testing_support::ScopedEnv;

TEST(Trace, SwitchValues) {
  const std::pair<const char*, bool> rows[] = {
      {nullptr, false}, {"", false}, {"0", false}, {"1", true}, {"yes", true},
      {"false", true},  {"00", true}, {" 0", true}};
  for (auto [value, on] : rows) {
    ScopedEnv e("ZEK_TRACE", value);
    EXPECT_EQ(common::trace::enabled(), on) << (value ? value : "unset");
  }
}

}  // namespace
