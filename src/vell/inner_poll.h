#pragma once

// What a psyche's wrapper and its inner poll (`vell poll SELF-psyche listen
// --psyche --once`, under VELL_UNDER_WRAPPER=1) tell each other by the
// poll's exit status. The wrapper reads the status alone, never the poll's
// error line, whose words are for people (and may change):
//   0  a delivery was printed, or none came (a pulse, a stop, `ready` gone);
//   1  it failed for any other reason (one line on standard error);
//   2  it left the perch to a hand-off the wrapper makes (HANDOFF_DEFER:ID);
//   3  it failed while the store takes no writes (a full, read-only or
//      failing disk): the wrapper waits that out, counting no empty poll.

namespace vell::poll {

inline constexpr int HANDOFF_DEFER_EXIT_CODE = 2;
inline constexpr int STORE_TAKES_NO_WRITES_EXIT_CODE = 3;

}  // namespace vell::poll
