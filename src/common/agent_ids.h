#pragma once

// The agent ids seen in one working directory, `.claude/LIVE_AGENT_IDS.json`,
// with each one's last activity there and the id last started or revived.
//
// File (version 2, as written): the pretty JSON form with a two-blank indent
// and no final line feed, exactly these keys in this order:
//   {
//     "version": 2,
//     "ids": [
//       {
//         "id": "a",
//         "last_active": "2026-05-13T21:53:23Z"
//       }
//     ],
//     "last_used": "a"
//   }
// Version 1 (still read): no "version", "ids" a list of bare id strings; the
// two entry shapes may be mixed. A version-1 entry, or an object entry without
// a time, reads with the file's modification time.
//
// Calling sequence: `bump` (or `bump_project_local`) for every event; it
// reads, changes and replaces the file while holding an exclusive lock on
// the file's folder, so that simultaneous bumps from several processes are
// all kept and no lock file appears in the user's repository.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace common::agent_ids {

struct AgentEntry {
  std::string id;           // not validated here
  std::string last_active;  // UTC, "%Y-%m-%dT%H:%M:%SZ"
  bool operator==(const AgentEntry&) const = default;
};

struct AgentIdsState {
  // The version as read; every write produces 2.
  uint32_t version = 2;
  std::vector<AgentEntry> ids;  // file order; new ids go last
  std::string last_used;        // empty when none
  bool operator==(const AgentIdsState&) const = default;
};

// Why an id is bumped. Only `Start` and `Revive` move `last_used`.
enum class BumpSource { Start = 0, Revive = 1, ReAttach = 2, Commune = 3, EchoCommune = 4 };

// ".claude/LIVE_AGENT_IDS.json", relative: resolved against the current
// directory at the moment of each use.
std::filesystem::path project_local_ids_path();

// Never fails: a missing or unreadable file (or one that is not UTF-8) is the
// empty state; malformed JSON too, after one line on standard error. Since a
// checkout may carry any file there, only a regular file of at most 1 MiB is
// read, and neither it nor its folder may be a link (a link to /dev/zero or
// a FIFO reads as the empty state).
AgentIdsState read_from(const std::filesystem::path& file);
// The same, but a history that is there and was not read gives why
// ("too large (over 1 MiB)", "not a regular file", "a symbolic link", "not
// UTF-8 text"); a missing file is the empty state.
[[nodiscard]]
std::expected<AgentIdsState, std::string> read_checked(const std::filesystem::path& file);

// Writes `state` as version 2, creating the parent folders, through the
// store's atomic write.
[[nodiscard]]
std::expected<void, std::error_code> write_to(const std::filesystem::path& file,
                                              const AgentIdsState& state);

// Touches `id` (appended when new) at the current time and, for `Start` and
// `Revive`, makes it `last_used`. Reports nothing: a history that cannot be
// written never stops its caller. A folder that is a link, and a history
// that is there but unreadable as above, are left untouched.
void bump(const std::filesystem::path& file, std::string_view id, BumpSource source);
void bump_project_local(std::string_view id, BumpSource source);
AgentIdsState read_project_local();
[[nodiscard]]
std::expected<AgentIdsState, std::string> read_project_local_checked();

// Now in UTC as "%Y-%m-%dT%H:%M:%SZ".
std::string current_iso_utc();
// An RFC 3339 time as Unix seconds; 0 for any text that does not parse, so
// unknown times rank as the oldest.
int64_t iso_to_epoch(std::string_view text);
// The file's modification time in UTC as "%Y-%m-%dT%H:%M:%SZ"; the epoch
// itself when it cannot be read or lies before 1970.
std::string format_mtime_iso(const std::filesystem::path& file);

}  // namespace common::agent_ids
