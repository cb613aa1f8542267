#pragma once

// The records shared through files. Records are written as compact JSON with
// keys in the order of the structs below; optional keys are left out when
// absent. Readers take keys in any order, skip unknown keys, and fail on a
// duplicate key, a missing required key, a value of the wrong type or
// anything after the object.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/json.h"
#include "common/proc.h"

namespace common::types {

// A process id, or a text ("BUSY") for a perch whose listener has closed for
// the moment; its owner is presumed alive.
struct PidValue {
  std::variant<uint32_t, std::string> value;

  static PidValue number(uint32_t pid) { return {pid}; }
  static PidValue text(std::string t) { return {std::move(t)}; }
  bool is_number() const { return std::holds_alternative<uint32_t>(value); }
  [[nodiscard]]
  std::optional<uint32_t> as_number() const {
    if (auto* n = std::get_if<uint32_t>(&value)) return *n;
    return std::nullopt;
  }
  bool operator==(const PidValue&) const = default;
};

enum class PerchState { Listener, Capsule, Live, Psyche, Spine, Touch, Working };

std::string_view perch_state_name(PerchState s);
[[nodiscard]]
std::optional<PerchState> parse_perch_state(std::string_view name);

struct ProjectHistoryEntry {
  std::string name;
  std::string branch;
  std::string first_seen;
  std::string last_seen;
  bool operator==(const ProjectHistoryEntry&) const = default;
};

struct MachineHistoryEntry {
  std::string name;
  std::string first_seen;
  std::string last_seen;
  bool operator==(const MachineHistoryEntry&) const = default;
};

// The perch record, the file INFO_FILE in each perch folder.
inline constexpr const char* INFO_FILE = "info.json";
struct InfoJson {
  std::string vell_id;
  std::string started;
  std::string mode;
  PidValue pid;
  std::string session_id;
  PerchState state = PerchState::Listener;
  std::optional<uint32_t> parent_pid;
  std::optional<std::string> parent_id;
  std::optional<std::string> agent_id;
  std::optional<std::string> cwd;
  std::vector<ProjectHistoryEntry> project_history;
  // What tells the recorded processes apart from later ones given the same
  // ids; older records have none, and their ids are taken as they stand, as
  // they are when one of these does not read.
  // Start times are /proc/PID/stat's field 22; the ids count in pid
  // namespace `pid_ns` (the inode of /proc/self/ns/pid) during boot `boot_id`.
  std::optional<uint64_t> parent_start;
  std::optional<uint64_t> pid_start;  // of a numeric `pid`
  std::optional<std::string> boot_id;
  std::optional<uint64_t> pid_ns;

  // A fresh record stamped with `format_timestamp` now.
  static InfoJson make(std::string vell_id, std::string mode, uint32_t pid,
                       std::string session_id, PerchState state,
                       std::optional<uint32_t> parent_pid, std::optional<std::string> cwd);

  bool operator==(const InfoJson&) const = default;
};

// The per-agent history record of the tracked store.
struct TrackedAgentInfo {
  std::string agent_id;
  std::string last_started;
  std::string last_machine_name;
  std::optional<std::string> last_project_name;
  std::vector<MachineHistoryEntry> machine_history;
  std::vector<ProjectHistoryEntry> project_history;
  bool operator==(const TrackedAgentInfo&) const = default;
};

json::Json to_json(const InfoJson& r);
json::Json to_json(const TrackedAgentInfo& r);
json::Json to_json(const ProjectHistoryEntry& e);
json::Json to_json(const MachineHistoryEntry& e);
std::string to_text(const InfoJson& r);
std::string to_text(const TrackedAgentInfo& r);

[[nodiscard]]
std::expected<InfoJson, std::string> parse_info_json(std::string_view text);
[[nodiscard]]
std::expected<TrackedAgentInfo, std::string> parse_tracked_agent_info(std::string_view text);
[[nodiscard]]
std::expected<ProjectHistoryEntry, std::string> project_entry_from_json(const json::Json& v);
[[nodiscard]]
std::expected<MachineHistoryEntry, std::string> machine_entry_from_json(const json::Json& v);

// A process mark of a record's text (`parent_start`, `pid_start`, `pid_ns`:
// a whole number from 0 to 2^64 - 1; `boot_id`: a text) whose value is of
// another kind. The readers take the record as if the key were missing;
// this names the key and its value (compact JSON, cut after 64 bytes).
struct IgnoredMark {
  std::string key;
  std::string value;
};
std::vector<IgnoredMark> ignored_process_marks(std::string_view text);

// The record `parse_info_json` reads from `text`, or nothing where it fails,
// read without building the JSON document: for readers that drop the error.
[[nodiscard]]
std::optional<InfoJson> read_info_json(std::string_view text);
// Reads `info.json` of a perch folder; nothing when missing or unreadable.
[[nodiscard]]
std::optional<InfoJson> read_info_at(const std::filesystem::path& perch_folder);
[[nodiscard]]
std::optional<uint32_t> get_pid_from_info(const std::filesystem::path& perch_folder);
[[nodiscard]]
std::optional<uint32_t> get_parent_pid_from_info(const std::filesystem::path& perch_folder);

// The record's `parent_pid` (its Claude Code session), or nothing.
[[nodiscard]]
std::optional<proc::RecordedProcess> recorded_parent(const InfoJson& r);
// The record's numeric listener `pid`, or nothing ("BUSY").
[[nodiscard]]
std::optional<proc::RecordedProcess> recorded_listener(const InfoJson& r);

// Fills the identity fields of `r` from the processes its ids name now:
// the boot, our pid namespace, and the start of `parent_pid` and of a
// numeric `pid`. A `parent_pid` of 1 gets a start only when that process is
// Claude Code itself (the first process of a container); otherwise pid 1 is
// init, which took over an ended parent, and never ends. No start is taken
// from a /proc that is not our pid namespace's own.
void mark_processes(InfoJson& r);

}  // namespace common::types
