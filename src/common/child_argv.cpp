/*
 * Builds each child's command line as a plain list of words. The public builders gather
 * positionals and options separately and hand both to one helper, which alone settles their order
 * and the `--` guard. They keep no state and check no value, so the order in which a builder lists
 * its positionals is the order the child receives.
 */
#include "common/child_argv.h"

#include <algorithm>

namespace common::child_argv {
namespace {

// `subcommand`, then the positionals and options in their fixed order
// (`options_first` or after); positionals that could pass for options go
// behind `--`, with every option before it.
Argv assemble(const char* subcommand, const Argv& positionals, const Argv& options,
              bool options_first) {
  // Only positionals are tested, as the options begin with dashes by design. One dashed word moves
  // the whole list: id "-x" with --live gives poll --live -- -x listen, while id "x" gives poll x
  // listen --live.
  const bool guard = std::any_of(positionals.begin(), positionals.end(),
                                 [](const std::string& word) { return word.starts_with('-'); });
  Argv argv{subcommand};
  if (guard || options_first) {
    argv.insert(argv.end(), options.begin(), options.end());
    // Words after `--` are read as positionals, so an option placed there would lose its meaning.
    if (guard) argv.emplace_back("--");
    argv.insert(argv.end(), positionals.begin(), positionals.end());
  } else {
    argv.insert(argv.end(), positionals.begin(), positionals.end());
    argv.insert(argv.end(), options.begin(), options.end());
  }
  return argv;
}

}  // namespace

Argv psyche_poll_argv(const std::string& psyche_id, std::uint64_t pulse_period_secs) {
  Argv options{"--psyche"};
  // A period of 0 drops both words; 30 with id "p" gives poll p listen --psyche --pulse-interval
  // 30 --once.
  if (pulse_period_secs > 0) {
    options.emplace_back("--pulse-interval");
    options.push_back(std::to_string(pulse_period_secs));
  }
  options.emplace_back("--once");
  return assemble("poll", {psyche_id, "listen"}, options, false);
}

namespace {

Argv mode_options(bool live, bool psyche) {
  Argv options;
  // When both flags are set, psyche wins and --live is left out.
  if (psyche) {
    options.emplace_back("--psyche");
  } else if (live) {
    options.emplace_back("--live");
  }
  return options;
}

}  // namespace

Argv rewrite_poll_argv(const std::string& perch_id, bool live, bool psyche) {
  return assemble("poll", {perch_id, "listen"}, mode_options(live, psyche), false);
}

Argv successor_poll_argv(const std::string& perch_id, bool live, bool psyche,
                         const CarriedPollOptions& carried) {
  Argv options = mode_options(live, psyche);
  // Presence decides here, not the value: a carried 0 is still passed on, unlike the zero period
  // in psyche_poll_argv.
  if (carried.timeout_ms) {
    options.emplace_back("--timeout");
    options.push_back(std::to_string(*carried.timeout_ms));
  }
  if (carried.pulse_interval_secs) {
    options.emplace_back("--pulse-interval");
    options.push_back(std::to_string(*carried.pulse_interval_secs));
  }
  if (carried.once) options.emplace_back("--once");
  if (carried.monitor) options.emplace_back("--monitor");
  return assemble("poll", {perch_id, "listen"}, options, false);
}

Argv psyche_wrapper_argv(const std::string& self_id, std::uint64_t period, std::uint32_t gen,
                         const std::string& session_name) {
  // The numbers are unsigned and never start with a dash, so only self_id or session_name can
  // bring in the `--`. An empty session_name still keeps its place as an empty word.
  return assemble("_psyche-wrapper",
                  {self_id, std::to_string(period), std::to_string(gen), session_name}, {}, false);
}

Argv build_inner_argv(const std::string& session_uuid, const std::string& self_id,
                      const std::string& psyche_id, bool force, bool forward_to_self) {
  Argv options;
  if (force) options.emplace_back("--force");
  if (forward_to_self) options.emplace_back("--forward-to-self");
  // Here options come first even when no positional needs guarding.
  return assemble("_echo-commune", {session_uuid, self_id, psyche_id}, options, true);
}

Argv build_orphan_fire_args(const std::string& session_uuid, const std::string& self_id,
                            const std::string& psyche_id) {
  return build_inner_argv(session_uuid, self_id, psyche_id, true, false);
}

Argv spine_wrapper_argv(const std::string& spine_id, const std::string& touch_id) {
  return assemble("_spine-wrapper", {spine_id, touch_id}, {}, false);
}

Argv touch_wrapper_argv(const std::string& spine_id, const std::string& touch_id) {
  return assemble("_touch-wrapper", {spine_id, touch_id}, {}, false);
}

}  // namespace common::child_argv
