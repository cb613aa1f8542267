#pragma once

// The perch-management commands: `list`, `list-working` and `stop`. Each
// returns the process exit status and prints its own output.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vell::perches {

struct ListOptions {
  bool all = false;
  bool offline = false;
  bool here = false;
  bool verbose = false;
  // Only live agents, psyches and workers (the listing of `live list`).
  bool live_only = false;
  bool operator==(const ListOptions&) const = default;
};

// One terse "TAG:id" line per perch (psyches and workers indented under their
// agent), or with `verbose` the record and pending count of each.
int list(const ListOptions& options);

struct ListWorkingOptions {
  std::optional<std::string> self_id;
  bool operator==(const ListWorkingOptions&) const = default;
};

// The online working perches, of `self_id` when given.
int list_working(const ListWorkingOptions& options);

// Prints the id of the active perch that belongs to the calling session.
int whoami();
// That id: by VELL_SESSION_ID when exported, else through the Claude Code
// process this shell runs under; nothing when no active perch matches.
[[nodiscard]]
std::optional<std::string> current_perch_id();

// Whether a command line (the words after the executable's name, whatever
// that name) runs `poll` of perch `id`, read with the tool's own grammar.
using PollMatcher = std::function<bool(std::span<const std::string> words, std::string_view id)>;

// SIGTERM to the poll that listens for perch `id`: the process `record_pid`
// names and the one its registry row names, each only while it is alive and
// its command line is that poll's (`is_poll_of`), never 0, 1, ourselves or
// an id above INT_MAX. The poll then drops its listener cleanly.
void terminate_polls_of(std::string_view id, std::optional<uint32_t> record_pid,
                        const PollMatcher& is_poll_of);

struct StopOptions {
  std::optional<std::string> id;
  bool all = false;
  bool operator==(const StopOptions&) const = default;
};

// Takes a perch offline (its markers removed, its record and spool kept) and
// ends the poll that listens for it: the process named by its record or its
// registry row, signalled only while its command line is that poll's. A
// perch whose record is damaged is stopped too.
int stop(const StopOptions& options, const PollMatcher& is_poll_of);

}  // namespace vell::perches
