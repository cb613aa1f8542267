#pragma once

// A post-signoff amendment: a note the Self still wants its agent's next
// psyche to know, appended to the stored `live_context.md` and committed.
//
// Each amendment adds one section at the end of the file; what was there
// stays byte for byte apart from white space at its very end:
//   PREVIOUS (trailing white space removed)
//   <blank line>
//   ## Post-Signoff Amendment (2026-05-20T08:00:00-07:00)
//   ---
//   machine: m
//   project: p
//   ...                 (the stamp of the amending directory)
//   ---
//   BODY (trimmed)
// The file is replaced by a temporary and a rename under the agent's
// context lock, so a concurrent writer of the tool is never lost and a
// reader never meets half a file.

#include <expected>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "common/git.h"
#include "common/tracked.h"

namespace live::amend {

struct AmendSignoffOutcome {
  bool amended = true;
};

// The file's new content: `previous` with the section for `body` (already
// trimmed) written at `timestamp` from the directory of `stamp`. Pure.
std::string amended_content(std::string_view previous, std::string_view timestamp,
                            const common::git::Stamp& stamp, std::string_view body);

// Appends the section for `body` to SELF's stored context, moves the Self's
// commune cursor, records the event in the tracked agent record and commits.
// Errors: "empty amendment body", "INVALID_ID:" + id, "failed to create
// worktree dir: ...", "NO-CONTEXT:ID (nothing to amend — no stored
// context)", "failed to read context file: ...", "failed to lock context
// file: ...", "failed to write amended context: ..."; nothing is changed
// after any of them. An unusable tracked store or a failed commit only warns.
[[nodiscard]]
std::expected<AmendSignoffOutcome, std::string> amend_signoff_result(std::string_view self_id,
                                                                     std::string_view body);

// The first call in a process prints "WARNING: tracked commit failed for ID:
// ERROR (payload still on disk; further failures silenced)"; later calls
// print nothing.
void warn_tracked_commit_failed_once(std::string_view id,
                                     const common::tracked::TrackedError& error);

struct AmendSignoffOptions {
  std::string self_id;
  std::vector<std::string> message;
  bool operator==(const AmendSignoffOptions&) const = default;
};

// `live amend-signoff SELF_ID [MESSAGE]...`: the words joined by blanks, or
// all of `in` when there are none. Prints "Amended ID"; a failure is one
// line on standard error and status 1.
int run_amend_signoff(const AmendSignoffOptions& options, std::FILE* in);

}  // namespace live::amend
