/*
 * Each getter hands a variable's name and a default to `positive_or`, which picks between them;
 * nothing is kept here between calls.
 */
#include "common/test_overrides.h"

#include <algorithm>

#include "common/env.h"
#include "common/text.h"

namespace common::test_overrides {

uint64_t positive_or(const char* name, uint64_t fallback) {
  auto text = common::env::get(name);
  if (!text) return fallback;
  auto value = common::text::parse_u64(*text);
  // Zero is turned down like text that does not parse, so a nonzero fallback means a nonzero
  // result: "0" for the echo window still gives 900.
  if (!value || *value == 0) return fallback;
  return *value;
}

uint64_t echo_window_secs() { return positive_or("VELL_TEST_ECHO_WINDOW_SECS", 900); }

uint64_t fresh_session_secs() { return positive_or("VELL_TEST_FRESH_SESSION_SECS", 86400); }

uint64_t orphan_grace_secs() { return positive_or("VELL_TEST_ORPHAN_GRACE_SECS", 5); }
uint64_t claude_run_secs(uint64_t fallback) {
  return positive_or("VELL_TEST_CLAUDE_RUN_SECS", fallback);
}
uint64_t touch_scan_secs() { return positive_or("VELL_TEST_TOUCH_SCAN_SECS", 30); }

uint64_t handoff_take_secs() { return positive_or("VELL_TEST_HANDOFF_TAKE_SECS", 30); }

uint64_t git_time_factor() {
  // The cap is applied after the fallback: 250 gives 100, while 0 or an unset variable gives 1.
  return std::min<uint64_t>(positive_or("VELL_TEST_GIT_TIME_FACTOR", 1), 100);
}

uint64_t signoff_turn_secs() { return positive_or("VELL_TEST_SIGNOFF_TURN_SECS", 60); }

uint64_t spine_restart_secs() { return positive_or("VELL_TEST_SPINE_RESTART_SECS", 600); }

}  // namespace common::test_overrides
