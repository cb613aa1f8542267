#pragma once

// The tracked store: the git-backed history of the live agents' context.
//
// Layout under TRACKED (`tracked_root`):
//   seed/                bare repository; branch main holds one bootstrap
//                        commit (empty tree, "init: tracked seed")
//   agents/ID            worktree of branch a-ID
//   projects/NAME        worktree of branch p-NAME
//   .locks/store.lock    serialises completing the seed, adding
//                        worktrees and pruning their records across
//                        processes
//   .locks/sessions-ID.lock  serialises every rewrite of agent ID's
//                        sessions.log
//   .locks/migrate.lock  held by the process that migrates flat files
//   .aside/              where a worktree folder that lacks ".git" waits
//                        while its worktree is added; its files are then
//                        moved back in
//
// Calling sequence: `ensure_agent_worktree` (or the project form) before
// writing into a worktree; it makes sure of the seed itself. No lock is held
// when it returns.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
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
[[nodiscard]]
std::expected<std::filesystem::path, TrackedError> ensure_seed();

enum class Scope { Agent, Project };

std::string_view scope_dir_name(Scope scope);  // "agents" / "projects"
std::filesystem::path scope_worktree_path(Scope scope, std::string_view id);
std::string scope_branch_name(Scope scope, std::string_view id);

// The worktree of `id` in `scope`, on its branch (created from main when
// new, checked out again when the folder was removed). A folder that exists
// without ".git" keeps its files: they are moved back in once the worktree
// is there (a checked-out file of the same name is replaced by them). One
// that is still being added counts as missing until its add ends; one that
// a killed add left half made is added again the same way.
[[nodiscard]]
std::expected<std::filesystem::path, TrackedError> ensure_worktree(Scope scope,
                                                                   std::string_view id);
[[nodiscard]]
std::expected<std::filesystem::path, TrackedError> ensure_agent_worktree(std::string_view agent_id);
[[nodiscard]]
std::expected<std::filesystem::path, TrackedError> ensure_project_worktree(
    std::string_view project_name);

// Where git keeps `worktree`'s HEAD and index: the "gitdir: " line of its
// ".git" file (relative to the worktree when git wrote it so). Nothing when
// ".git" is not such a file.
[[nodiscard]]
std::optional<std::filesystem::path> worktree_git_dir(const std::filesystem::path& worktree);

// Whether git's complaint about a new worktree branch (in any case) means
// that the branch exists already or is held by a stale worktree record, so
// that checking the existing branch out again may work. Older git words the
// latter "already checked out at".
bool is_branch_taken_message(std::string stderr_text);

// The lock file that serialises seed completion, worktree creation and
// every prune of worktree records, and how long a caller waits for it.
std::filesystem::path store_lock_path();
inline constexpr std::chrono::milliseconds STORE_LOCK_WAIT{30000};

// Runs `git worktree prune` on `seed` with `extra` arguments, within 500 ms.
// Only with the store lock held: git creates a new worktree's record before
// it marks the record as being set up, and a prune in between removes it
// under the feet of that `worktree add`.
[[nodiscard]]
std::expected<void, git::GitError> prune_worktree_records(const std::filesystem::path& seed,
                                                          const std::vector<std::string>& extra = {});

// Removes those of `lock_files` (git's "NAME.lock" files) that are a minute
// old: what a git killed at its time limit left, which would fail every
// later call that takes the same lock. Only with our own lock on that work
// held.
void remove_stale_git_locks(const std::vector<std::filesystem::path>& lock_files);
// The lock file git takes on `branch` of `seed` while it moves the branch.
std::filesystem::path branch_lock_path(const std::filesystem::path& seed, std::string_view branch);

// Whether the seed holds the reference `ref` ("refs/heads/main"), loose or
// packed. Reads files only.
bool seed_has_ref(const std::filesystem::path& seed, std::string_view ref);

// --- Migration of the flat layout (ID.log, ID.md, ID-memformat.xml in the
// tracked root), run by `ensure_seed`. Only ids that a perch record, an
// a-ID branch or an ID.log vouch for are adopted; other files stay put,
// silently. A file already in the worktree is never replaced: a leftover of
// the same bytes is removed, a different one kept, with a warning once per
// process. Warnings and the summary go to standard error. Does nothing when
// called again on the same thread from within itself, or while another
// process holds the migration lock.

// The number of agents whose migration commit landed; Io when the tracked
// root cannot be listed.
[[nodiscard]]
std::expected<size_t, TrackedError> migrate_legacy(bool orphan_recovery);
// Writes agents/ID/info.json from the perch record when it is missing,
// under the lock of the record's bumps. True when it wrote one.
bool migrate_legacy_synth(std::string_view agent_id);
std::filesystem::path migrate_lock_path();

// --- Commits.
//
// Callers write their files into the worktree first, then commit them by
// name (relative to the worktree). Commits of one worktree are made one at
// a time (TRACKED/.locks/commit-agents-ID.lock, -projects-NAME), so that
// none fails on git's index lock nor takes another's files along; the
// index, HEAD and branch locks that a git killed at its time limit left
// are removed once a minute old. Every commit is made as zek-bootstrap,
// whatever the user's git configuration or environment says, with the
// message: subject, an empty line, then the trailers of the stamp of the
// process's current folder. Nothing staged (every file unchanged) fails with
// GitFailed: no empty commit is made. Files staged before a failure stay
// staged and go into the next commit of that worktree.

// The first line of `text`, trimmed of white space, at most 50 characters;
// a longer one is cut to 50 characters and "…".
std::string cap_short_50(std::string_view text);

// "KIND: ID SCOPE — SHORT" with SHORT = `cap_short_50(body)`, or
// "KIND: ID SCOPE" when SHORT is empty. The parts are used unchanged.
std::string compose_commit_subject(std::string_view kind, std::string_view agent_id,
                                   std::string_view scope, std::string_view body);

inline constexpr std::chrono::milliseconds COMMIT_LIMIT{500};

// Stages `files` in `worktree` and commits them, each git call under `limit`;
// files that hold what is committed already leave nothing to commit, which
// is no failure.
[[nodiscard]]
std::expected<void, TrackedError> commit_files(const std::filesystem::path& worktree,
                                               const std::vector<std::string>& files,
                                               std::string_view subject,
                                               git::TrailerScope scope,
                                               std::chrono::milliseconds limit);

// Commits `files` of the agent's worktree (made when missing) with the
// agent trailers, under 500 ms per git call.
[[nodiscard]]
std::expected<void, TrackedError> commit_agent_payload(std::string_view agent_id,
                                                       const std::vector<std::string>& files,
                                                       std::string_view subject);
[[nodiscard]]
std::expected<void, TrackedError> commit_agent_payload_with_timeout(
    std::string_view agent_id, const std::vector<std::string>& files, std::string_view subject,
    std::chrono::milliseconds limit);
// Commits `files` of the project's worktree (made when missing) with the
// project trailers (no "Project:"), under 500 ms per git call.
[[nodiscard]]
std::expected<void, TrackedError> commit_project_payload(std::string_view project_name,
                                                         const std::vector<std::string>& files,
                                                         std::string_view subject);

// --- The session log, agents/ID/sessions.log.
//
// One line per (session uuid, trigger) pair, in the order the pairs first
// occurred, each the compact JSON object {"ts","session_uuid","trigger"} and
// a line feed; a repeated pair refreshes its row's ts in place. The log is
// not committed as it grows: a seal commits it and empties the file, so the
// branch keeps every generation's rows. Every rewrite, and a seal from its
// read to its emptying, holds the agent's sessions lock, so no row is lost
// to another process.

struct SessionEntry {
  std::string ts;  // "%Y-%m-%dT%H:%M:%SZ" when written by us; not checked
  std::string session_uuid;
  std::string trigger;
  bool operator==(const SessionEntry&) const = default;
};

// True for exactly "boot", "pulse", "commune" and "signoff".
bool validate_trigger(std::string_view trigger);
// The row's line, line feed included.
std::string compose_session_line(std::string_view ts, std::string_view session_uuid,
                                 std::string_view trigger);
// The rows of a log's text; lines that are not a row are dropped.
std::vector<SessionEntry> parse_session_lines(std::string_view text);

// Adds the row (now, `session_uuid`, `trigger`) or refreshes the row of the
// same pair. Malformed lines are dropped from the rewritten file.
[[nodiscard]]
std::expected<void, TrackedError> append_session_entry(std::string_view agent_id,
                                                       std::string_view session_uuid,
                                                       std::string_view trigger);
// Commits a non-blank log as "sessions: ID seal gen N", then empties it.
// A missing, blank or unreadable log is left alone (success).
[[nodiscard]]
std::expected<void, TrackedError> seal_and_rotate(std::string_view agent_id, uint32_t generation);

std::filesystem::path sessions_lock_path(std::string_view agent_id);

// --- Status, for the doctor. Reads only: git is asked (500 ms a call), and a
// call that fails counts as empty output.

enum class WorktreeScope { Agent, Project, Bare };

struct WorktreeState {
  enum class Kind { Clean, Dirty, LocalOnly, Broken };
  Kind kind = Kind::Clean;
  // Dirty: lines of `git status --porcelain` (of an agent's worktree, not
  // counting its own `info.json` and `sessions.log`); LocalOnly: commits
  // beyond the seed's bootstrap commit.
  uint64_t count = 0;
  // Broken: why git could not read the worktree (its `.git` points nowhere).
  std::string reason;
  static WorktreeState clean() { return {}; }
  static WorktreeState dirty(uint64_t modified) { return {Kind::Dirty, modified}; }
  static WorktreeState local_only(uint64_t commits) { return {Kind::LocalOnly, commits}; }
  static WorktreeState broken(std::string why) { return {Kind::Broken, 0, std::move(why)}; }
  bool operator==(const WorktreeState&) const = default;
};

struct WorktreeRow {
  WorktreeScope scope = WorktreeScope::Bare;
  std::string name;    // agent id or project name; empty for the seed
  std::string branch;  // without "refs/heads/"; empty for the seed
  WorktreeState state;
  bool operator==(const WorktreeRow&) const = default;
};

struct DoctorStatus {
  std::vector<WorktreeRow> rows;     // in git's listing order
  std::vector<std::string> orphans;  // worktree records whose folder is gone
  bool seed_initialized = false;
  bool git_missing = false;
  // What git said when it could not read the seed at all (a HEAD that names
  // nothing, a broken repository): nothing can be committed to it.
  std::optional<std::string> seed_unreadable;
  // Seeds made before the bootstrap tree was written name git's empty tree
  // without holding it, which `git fsck` reports as missing.
  bool empty_tree_missing = false;
};

// Writes git's empty tree into the seed `seed` (the tree of its bootstrap
// commit); nothing changes when it is there already.
[[nodiscard]]
std::expected<void, TrackedError> write_empty_tree(const std::filesystem::path& seed);

// One record of `git worktree list --porcelain`.
struct RawWorktreeEntry {
  std::string path;                   // as git printed it
  std::optional<std::string> branch;  // "refs/heads/..."; none when bare or detached
  bool bare = false;
  bool prunable = false;
  bool operator==(const RawWorktreeEntry&) const = default;
};

// Debug renderings naming type, case and fields.
std::string debug(WorktreeScope scope);
std::string debug(const WorktreeState& state);
std::string debug(const WorktreeRow& row);
std::string debug(const RawWorktreeEntry& entry);

[[nodiscard]]
DoctorStatus doctor_status();
std::vector<RawWorktreeEntry> parse_worktree_porcelain(std::string_view text);
// "refs/heads/a-ID" is (Agent, ID), "refs/heads/p-NAME" (Project, NAME);
// anything else, or an empty remainder, nothing.
[[nodiscard]]
std::optional<std::pair<WorktreeScope, std::string>> reverse_map_branch(std::string_view branch);
// The names of "Removing worktrees/NAME: reason" lines, in order.
std::vector<std::string> parse_prune_orphans(std::string_view text);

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
[[nodiscard]]
std::optional<TrackedAgentSummary> read_tracked_agent_info_or_fallback(std::string_view agent_id);

// The side file that serialises bumps of one agent; outside the worktree so
// that it never shows up in the agent's history.
std::filesystem::path tracked_agent_lock_path(std::string_view agent_id);

// TRACKED/.locks, created when missing: the tracked store's lock files, kept
// out of every worktree.
std::filesystem::path tracked_locks_dir();

}  // namespace common::tracked
