#pragma once

// The small commands of the `live` group: stop, list, pulse-wait,
// list-psyches and clear-psyche. Each prints its own output and returns the
// exit status; a failure is one line on standard error and status 1.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "vell/perches.h"

namespace live::subcommands {

// The id given, else the calling session's perch; validated. The error is
// the one line to print ("INVALID_ID: ...", "NO_PERCH: ...").
[[nodiscard]]
std::expected<std::string, std::string> resolve_self_id(const std::optional<std::string>& given);

// `live stop [ID|--all]`: for each live agent, its psyche soft-stopped and
// its wrapper sent SIGTERM, then its own perch stopped as `vell stop` does
// ("stopped ID"). No signoff. "NOT_LIVE:" for a perch that is no live agent.
int run_stop(const std::optional<std::string>& id, bool all,
             const vell::perches::PollMatcher& is_poll_of);

// `live list`: the perch listing cut to live agents, psyches and workers.
int run_list(vell::perches::ListOptions options);

// `live pulse-wait SECONDS`: sleeps, then prints "PULSE_TRIGGER (UTC time)".
int run_pulse_wait(uint64_t seconds);

// `live list-psyches`: "PSYCHE:ID-psyche gen=G wrapper=P" (or "wrapper=none")
// per psyche perch; G is the agent's status generation, 0 without one.
int run_list_psyches();

// `live clear-psyche [SELF_ID]`: with no wrapper running, removes the
// psyche's hand-over record and idle mark so that its next start is cold
// ("Cleared psyche state of ID-psyche"); else "PSYCHE_RUNNING:". The stored
// context is not touched.
int run_clear_psyche(const std::optional<std::string>& self_id);

}  // namespace live::subcommands
