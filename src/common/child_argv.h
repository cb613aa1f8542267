#pragma once

// The command lines with which the tool starts copies of itself. Each list
// starts with the subcommand (not the executable) and parses through the
// command tree to the intended record.
//
// Ids are free text to the parser, so a value that begins with a dash would
// be read as an option; then every option goes first and the positionals
// follow `--`. Otherwise the words come in the fixed order shown below.
//
// It depends on nothing else of ours: the handlers that start these children
// (poll's hand-off, the wrapper, live start) share it, and the command-line
// tests check that each parses to its record.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace common::child_argv {

using Argv = std::vector<std::string>;

// The psyche wrapper's inner poll: poll ID listen --psyche
// [--pulse-interval SECONDS] --once (the interval only when above 0).
Argv psyche_poll_argv(const std::string& psyche_id, std::uint64_t pulse_period_secs);

// A running poll's successor after a hand-off: poll ID listen, then
// --psyche when `psyche`, else --live when `live`.
Argv rewrite_poll_argv(const std::string& perch_id, bool live, bool psyche);

// What of a running poll its hand-off successor must keep beyond that: a
// `--once` poll that came back as an endless one would never return to its
// caller.
struct CarriedPollOptions {
  bool once = false;
  std::optional<std::uint64_t> timeout_ms;
  std::optional<std::uint64_t> pulse_interval_secs;
  // Read through Claude Code's Monitor: only for a successor that takes the
  // word (the oldest versions refuse it, and read the form from their
  // environment instead).
  bool monitor = false;
};
// rewrite_poll_argv's words, then --timeout, --pulse-interval, --once and
// --monitor as carried (before a `--` that guards the id). Only words that
// older versions take too, but for --monitor: the successor may be one (a
// plugin installed again at an earlier release), and one that refused a
// word would leave the perch unheard.
Argv successor_poll_argv(const std::string& perch_id, bool live, bool psyche,
                         const CarriedPollOptions& carried);

// _psyche-wrapper SELF_ID PERIOD GEN SESSION_NAME
Argv psyche_wrapper_argv(const std::string& self_id, std::uint64_t period, std::uint32_t gen,
                         const std::string& session_name);

// _echo-commune [--force] [--forward-to-self] SESSION_UUID SELF_ID PSYCHE_ID
Argv build_inner_argv(const std::string& session_uuid, const std::string& self_id,
                      const std::string& psyche_id, bool force, bool forward_to_self);

// The orphan path's echo commune: always --force, never --forward-to-self.
Argv build_orphan_fire_args(const std::string& session_uuid, const std::string& self_id,
                            const std::string& psyche_id);

// _spine-wrapper SPINE_ID TOUCH_ID
Argv spine_wrapper_argv(const std::string& spine_id, const std::string& touch_id);

// _touch-wrapper SPINE_ID TOUCH_ID
Argv touch_wrapper_argv(const std::string& spine_id, const std::string& touch_id);

}  // namespace common::child_argv
