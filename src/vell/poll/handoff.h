#pragma once

#include <filesystem>
#include <optional>

#include "common/listener.h"
#include "vell/poll.h"

namespace vell::poll {

// Whether this run is a hand-off's successor whose predecessor printed for
// Claude Code's Monitor: as its VELL_HANDOFF_FORM says, else (an older
// version, which names no form) when CLAUDECODE=1, by which it chose.
bool handed_monitor_form();
// Whether the run prints for Claude Code's Monitor: a stream poll (neither
// --once nor --psyche) with --live or --monitor, or one that keeps the form
// of its predecessor (`handed_monitor_form`). Never by what the environment
// says otherwise: every command a Claude Code session starts, a user's
// script among them, inherits its CLAUDECODE=1.
bool reads_through_monitor(const PollOptions& options);
// The executable to hand over to, when another is installed, this run is
// no successor itself and that file has not failed a hand-off of this run.
std::optional<std::filesystem::path> handoff_target();
// Hands the run over to `target`: under a wrapper, says so and leaves the
// perch to it (HANDOFF_DEFER_EXIT_CODE); else closes `listener` first and
// runs the successor poll in its place, with the words that older versions
// take too and the form in its environment (VELL_HANDOFF_FORM, and
// CLAUDECODE as an older version reads it). The run's exit status; nothing
// when the successor would not start or failed (HANDOFF_FAILED on standard
// error): `listener` is then bound again and the run goes on.
std::optional<int> hand_over(const PollOptions& options, const std::filesystem::path& target,
                             std::optional<common::listener::PerchListener>& listener);

}  // namespace vell::poll
