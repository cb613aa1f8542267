#pragma once

// The perch-management commands: `list`, `list-working` and `stop`. Each
// returns the process exit status and prints its own output.

#include <optional>
#include <string>

namespace vell::perches {

struct ListOptions {
  bool all = false;
  bool offline = false;
  bool here = false;
  bool verbose = false;
};

// One terse "TAG:id" line per perch (psyches and workers indented under their
// agent), or with `verbose` the record and pending count of each.
int list(const ListOptions& options);

// The online working perches, of `self_id` when given.
int list_working(const std::optional<std::string>& self_id);

// Prints the id of the active perch that belongs to the calling session.
int whoami();
// That id: by VELL_SESSION_ID when exported, else through the Claude Code
// process this shell runs under; nothing when no active perch matches.
std::optional<std::string> current_perch_id();

struct StopOptions {
  std::optional<std::string> id;
  bool all = false;
};

// Takes a perch offline (its markers removed, its record and spool kept) and
// ends the poll that listens for it.
int stop(const StopOptions& options);

}  // namespace vell::perches
