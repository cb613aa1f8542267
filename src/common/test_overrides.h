#pragma once

// Test-only overrides of the tool's time windows and grace periods, all read
// here (and listed as test-only in the README). Each is an environment
// variable whose value, when it is a positive decimal integer, replaces the
// built-in figure; any other value is ignored.

#include <cstdint>

namespace common::test_overrides {

// How old the idle sentinel must be before the wrapper fires an echo
// commune: 900 s, VELL_TEST_ECHO_WINDOW_SECS.
uint64_t echo_window_secs();
// The age beyond which the wrapper starts a fresh psyche session: 86400 s,
// VELL_TEST_FRESH_SESSION_SECS.
uint64_t fresh_session_secs();
// How long a wrapper whose Self has gone waits for it to come back before
// the psyche's final session: 5 s, VELL_TEST_ORPHAN_GRACE_SECS.
uint64_t orphan_grace_secs();

// The bound on one psyche `claude` run: `fallback` (the wrapper's),
// VELL_TEST_CLAUDE_RUN_SECS.
uint64_t claude_run_secs(uint64_t fallback);

// How often the Touch scans the psyche perches: 30 s,
// VELL_TEST_TOUCH_SCAN_SECS.
uint64_t touch_scan_secs();
// The Spine restarts one psyche's wrapper at most once in this window:
// 600 s, VELL_TEST_SPINE_RESTART_SECS.
uint64_t spine_restart_secs();

// How long a poll's hand-off successor may take to take the perch before
// it is given up: 30 s, VELL_TEST_HANDOFF_TAKE_SECS.
uint64_t handoff_take_secs();

// How long `live signoff` waits for another signoff's turn: 60 s,
// VELL_TEST_SIGNOFF_TURN_SECS.
uint64_t signoff_turn_secs();

// How many times longer every git call may take than its built-in limit:
// 1, VELL_TEST_GIT_TIME_FACTOR (at most 100). The suite sets it on a slow
// machine, where a routine call under load can pass 500 ms.
uint64_t git_time_factor();

// The value of `name` when it is a positive integer, else `fallback`.
uint64_t positive_or(const char* name, uint64_t fallback);

}  // namespace common::test_overrides
