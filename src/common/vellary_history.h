#pragma once

// Histories and the tracked agent record, part of `common::vellary`.
//
// A history list is a JSON array of entries {name, [branch], first_seen,
// last_seen} in the order their names were first seen; legacy records hold
// bare name strings, which are converted before an upsert. Records are edited
// as ordered JSON documents: keys this module does not touch keep their
// values and places, a new key goes last, and a record is rewritten only
// when a value changed.
//
// Every read-modify-write of a record holds an exclusive lock on a side file
// (`FileLock`), so that concurrent updates from several processes are all
// kept rather than the last rename winning.

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/json.h"
#include "common/process.h"

namespace common::vellary {

// --- Locks.

// An exclusive advisory lock (flock) on `lock_file`, held for the object's
// life and released when the process ends in any way. The file is created
// when missing (its folder is not) and never removed.
class FileLock {
 public:
  // Waits up to `wait` for the lock; `errc::timed_out` when it stays taken.
  static std::expected<FileLock, std::error_code> acquire(const std::filesystem::path& lock_file,
                                                          std::chrono::milliseconds wait);
  // The same lock taken on folder `dir` itself, for a record in a folder
  // that is not ours to litter with a lock file.
  static std::expected<FileLock, std::error_code> acquire_folder(const std::filesystem::path& dir,
                                                                 std::chrono::milliseconds wait);

 private:
  explicit FileLock(process::Fd fd) : fd_(std::move(fd)) {}
  static std::expected<FileLock, std::error_code> lock(process::Fd fd,
                                                       std::chrono::milliseconds wait);
  process::Fd fd_;
};

inline constexpr std::chrono::milliseconds RECORD_LOCK_WAIT{10000};

// The side file that guards a record: the record's name plus ".lock".
std::filesystem::path record_lock_path(const std::filesystem::path& record);

// TRACKED/.locks, created when missing: the tracked store's lock files, kept
// out of every worktree.
std::filesystem::path tracked_locks_dir();

// --- Records as JSON documents.

enum class DocumentState {
  Ok,          // `value` holds the parsed document
  Missing,     // no such file (or folder)
  Unreadable,  // it exists but could not be read
  Invalid,     // not UTF-8 text holding one JSON value
};
struct Document {
  DocumentState state = DocumentState::Missing;
  json::Json value;
};

// Reads `file` as one JSON document, keeping the order of object keys.
Document read_document(const std::filesystem::path& file);

// Sets `key` of `object` to `value` unless it holds an equal value already
// (in place when present, else last). True when it changed.
bool set_if_changed(json::Json& object, const char* key, json::Json value);

// --- History lists.

// Refreshes the first object entry named `name` (last_seen, and branch when
// one is given) or appends a new entry. Strings and objects without a string
// name are never matched. Always true.
bool append_history_entry(json::Json& list, std::string_view name,
                          std::optional<std::string_view> branch, std::string_view now);

// Replaces each legacy string entry by an object {name, branch "", first_seen,
// last_seen = `now`}, or drops it when an object (or an earlier string) of the
// same name is in the list.
void normalize_legacy_strings_to_objects(json::Json& list, std::string_view now);

// Adds `names` to the `project_history` of perch `perch_id` (its flat
// `info.json`) with `branch`. True when the record changed and was written.
bool append_project_history(std::string_view perch_id, const std::vector<std::string>& names,
                            std::optional<std::string_view> branch);
// The same with the time stamp given.
bool append_project_history_at(std::string_view perch_id, const std::vector<std::string>& names,
                               std::optional<std::string_view> branch, std::string_view now);

// Whether the perch's `project_history` holds `name`, as a legacy string or
// as the name of an object entry.
bool perch_has_repo_history(std::string_view perch_id, std::string_view name);
bool perch_has_any_repo_history(std::string_view perch_id, const std::vector<std::string>& names);

// --- Repository names.

// The name of the repository root above the working folder, then the
// basename of its origin remote when that differs; outside any repository
// the working folder's own name; empty when nothing applies.
std::vector<std::string> derive_current_repo_names();
// The name of the nearest folder from `dir` upward that holds ".git".
std::optional<std::string> repo_root_dir_name(const std::filesystem::path& dir);
// The repository name in `git -C dir remote get-url origin` (untimed).
std::optional<std::string> origin_remote_basename(const std::filesystem::path& dir);
// "git@host:org/repo.git" -> "repo"; nothing for "" or an address ending in
// "/" or in exactly ".git".
std::optional<std::string> parse_remote_basename(std::string_view remote);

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

}  // namespace common::vellary
