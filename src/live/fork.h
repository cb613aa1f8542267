#pragma once

// A fork: a new agent id given a copy of an existing agent's stored context
// (`live_context.md`, and `memformat.xml` when there is one), recorded in its
// tracked history and committed, then started as `live start` does.
//
// Only those two files travel; the source's project files, tracked record,
// sessions log and perch stay its own. Each target file is replaced through
// a temporary and a rename under the new agent's context lock, so that a
// reader or a writer of the new agent never meets half a copy; the source is
// read under its own lock.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace live::fork {

// Copies SRC's context to NEW_ID and commits it as "context-save: NEW_ID
// live_context — fork" (scope "memformat" when that file was copied). The
// first failing check ends it, with one of:
//   INVALID_SRC:SRC (SRC)            INVALID_NEW_ID:NEW (NEW)
//   INVALID_FORK:SRC src and new_id must differ
//   COLLISION:NEW already has a perch (use a different new_id)
//   NO_CONTEXT:SRC (no agents/SRC/live_context.md — nothing to fork)
//   COPY_FAILED:SOURCE -> TARGET (ERROR)
// A failed memformat copy or commit prints one line on standard error and
// the fork still succeeds.
[[nodiscard]]
std::expected<void, std::string> fork_files_only(std::string_view src, std::string_view new_id);

struct ForkOptions {
  std::string src;
  std::string new_id;
  std::optional<uint64_t> period;
  bool operator==(const ForkOptions&) const = default;
};

// `live fork SRC NEW_ID [--period S]`: the copy, "Forked SRC into NEW_ID",
// then the start of NEW_ID with that period, in this process. A failure is
// one line on standard error and status 1.
int run_fork(const ForkOptions& options);

}  // namespace live::fork
