#pragma once

// The tracked store: the git-backed history of the live agents' context.
//
// Layout under TRACKED (`tracked_root`):
//   seed/                bare repository; branch main holds one bootstrap
//                        commit (empty tree, "init: tracked seed")
//   agents/ID            worktree of branch a-ID
//   projects/NAME        worktree of branch p-NAME
//   .locks/store.lock    serialises completing the seed and adding
//                        worktrees across processes
//   .aside/              where a worktree folder that lacks ".git" waits
//                        while its worktree is added; its files are then
//                        moved back in
//
// Calling sequence: `ensure_agent_worktree` (or the project form) before
// writing into a worktree; it makes sure of the seed itself. No lock is held
// when it returns.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/git.h"

namespace common::tracked {

// The identity of the seed's bootstrap commit and of the store's commits.
inline constexpr std::string_view BOOTSTRAP_NAME = "zek-bootstrap";
inline constexpr std::string_view BOOTSTRAP_EMAIL = "zek-bootstrap@localhost";
inline constexpr std::string_view SEED_MESSAGE = "init: tracked seed";

// The failure of a tracked-store operation.
struct TrackedError {
  enum class Kind {
    GitUnavailable,  // git could not be started
    GitFailed,       // `text`: why
    Io,              // `io`
    InvalidId,       // `text`: the refused id
    WorktreeFailed,  // `text`: git's standard error
    InvalidTrigger,  // `text`: the refused trigger
  };
  Kind kind = Kind::GitUnavailable;
  std::string text;
  std::error_code io;

  static TrackedError git_unavailable();
  static TrackedError git_failed(std::string why);
  static TrackedError io_error(std::error_code ec);
  static TrackedError invalid_id(std::string id);
  static TrackedError worktree_failed(std::string stderr_text);
  static TrackedError invalid_trigger(std::string trigger);

  // "git unavailable — tracked-dir not versioned", "git failed: {}",
  // "io error: {}", "invalid id: {} (must match [A-Za-z0-9_-]+)",
  // "worktree add failed: {}",
  // "invalid trigger: {} (must be one of boot|pulse|commune|signoff)".
  std::string display() const;
  // The variant's name, then its payload in parentheses: GitFailed("x").
  std::string debug() const;
};

// Maps a git failure onto the store's: SpawnFailed is GitUnavailable (and
// the first time in the process prints "WARNING: git unavailable —
// tracked-dir not versioned (commune/signoff still functional)"), TimedOut is
// GitFailed "git timed out", NonZeroExit is GitFailed with git's standard
// error unchanged, Io stays Io.
TrackedError git_error_to_tracked(const git::GitError& e);

// True when `text` is not empty and only ASCII letters, digits, "-" and "_".
bool validate_id_chars(std::string_view text);

// The seed repository, created on first use. A seed that an earlier run left
// half-built (no branch main, HEAD elsewhere) is finished; each step is safe
// to repeat, and completing a seed is serialised across processes.
std::expected<std::filesystem::path, TrackedError> ensure_seed();

enum class Scope { Agent, Project };

std::string_view scope_dir_name(Scope scope);  // "agents" / "projects"
std::filesystem::path scope_worktree_path(Scope scope, std::string_view id);
std::string scope_branch_name(Scope scope, std::string_view id);

// The worktree of `id` in `scope`, on its branch (created from main when
// new, checked out again when the folder was removed). A folder that exists
// without ".git" keeps its files: they are moved back in once the worktree
// is there (a checked-out file of the same name is replaced by them).
std::expected<std::filesystem::path, TrackedError> ensure_worktree(Scope scope,
                                                                   std::string_view id);
std::expected<std::filesystem::path, TrackedError> ensure_agent_worktree(std::string_view agent_id);
std::expected<std::filesystem::path, TrackedError> ensure_project_worktree(
    std::string_view project_name);

// Whether git's complaint about a new worktree branch (in any case) means
// that the branch exists already or is held by a stale worktree record, so
// that checking the existing branch out again may work. Older git words the
// latter "already checked out at".
bool is_branch_taken_message(std::string stderr_text);

// The lock file that serialises seed completion and worktree creation.
std::filesystem::path store_lock_path();

// --- Tracked agent record (TRACKED/agents/ID/info.json).

struct TrackedAgentSummary {
  std::string last_started;
  std::string last_machine_name;
  std::optional<std::string> last_project_name;
  bool operator==(const TrackedAgentSummary&) const = default;
};

// Records one event of agent `agent_id` named by `trigger` ("boot",
// "migrate", "commune", "signoff"; anything else counts as "pulse"). True
// when the record changed and was written. An invalid id does nothing.
bool bump_tracked_agent_info(std::string_view agent_id, std::string_view trigger,
                             const std::vector<std::string>& project_names,
                             std::optional<std::string_view> branch);
// The same with the time stamp given (tests pin the clock with it).
bool bump_tracked_agent_info_at(std::string_view agent_id, std::string_view trigger,
                                const std::vector<std::string>& project_names,
                                std::optional<std::string_view> branch, std::string_view now);

// The agent's last start, machine and project, from its tracked record, else
// from its perch record with the current machine; nothing when neither reads.
std::optional<TrackedAgentSummary> read_tracked_agent_info_or_fallback(std::string_view agent_id);

// The side file that serialises bumps of one agent; outside the worktree so
// that it never shows up in the agent's history.
std::filesystem::path tracked_agent_lock_path(std::string_view agent_id);

// TRACKED/.locks, created when missing: the tracked store's lock files, kept
// out of every worktree.
std::filesystem::path tracked_locks_dir();

}  // namespace common::tracked
