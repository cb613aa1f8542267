#pragma once

// The records shared through files, and the process queries that go with
// them. Records are written as compact JSON with keys in the order of the
// structs below; optional keys are left out when absent. Readers take keys in
// any order, skip unknown keys, and fail on a duplicate key, a missing
// required key, a value of the wrong type or anything after the object.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <string_view>
#include <variant>
#include <vector>

#include "common/fd.h"
#include "common/json.h"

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
  // ids; older records have none, and their ids are taken as they stand.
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

// A process as a record names it: its id, and what it recorded to tell the
// process apart from a later one with the same id.
struct RecordedProcess {
  uint32_t pid = 0;
  std::optional<uint64_t> start;
  std::optional<std::string> boot_id;
  std::optional<uint64_t> pid_ns;
  bool operator==(const RecordedProcess&) const = default;
  // Spelled out: libc++ 16's optional has no three-way comparison.
  bool operator<(const RecordedProcess& o) const {
    return std::tie(pid, start, boot_id, pid_ns) < std::tie(o.pid, o.start, o.boot_id, o.pid_ns);
  }
};
// The record's `parent_pid` (its Claude Code session), or nothing.
[[nodiscard]]
std::optional<RecordedProcess> recorded_parent(const InfoJson& r);
// The record's numeric listener `pid`, or nothing ("BUSY").
[[nodiscard]]
std::optional<RecordedProcess> recorded_listener(const InfoJson& r);

// --- Processes.

// One row of the process table: parent id and the names the process goes by
// (its short name and the base name of its argv[0]: Claude Code may show as
// `node` with a `claude` title).
struct ProcessRow {
  uint32_t parent = 0;
  std::vector<std::string> names;
};
using ProcessTable = std::map<uint32_t, ProcessRow>;

// The ids of the processes /proc lists.
std::vector<uint32_t> process_ids();
// The live process table, read from /proc.
ProcessTable process_table();
// The Claude Code process this process runs under: the first ancestor within
// ten steps whose name holds "claude" in any case, else the immediate parent.
[[nodiscard]]
std::optional<uint32_t> get_parent_pid();
[[nodiscard]]
std::optional<uint32_t> find_claude_ancestor(const ProcessTable& table, uint32_t self);
// Whether a process with this id exists and is not a zombie. Pid 0 and ids
// beyond the positive pid range are never alive.
bool is_process_alive(uint32_t pid);
// The argument words of a running process (its /proc/PID/cmdline).
[[nodiscard]]
std::optional<std::vector<std::string>> process_argv(uint32_t pid);
// A pidfd that pins `pid` (close-on-exec by the kernel's own choice);
// invalid, with errno set, when there is no such process. A signal through it
// can reach no other process that takes the id later.
fd::Fd open_pidfd(uint32_t pid);
// Sends `sig` through `pidfd`; false, with errno set, when it was not sent.
bool pidfd_signal(const fd::Fd& pidfd, int sig);
// Sends `sig` to `pid` only when `is_ours` accepts the argument words of the
// process that id names, holding a pidfd from before the check to the send
// so that an id recycled in between is never hit. Refuses 0, 1, our own id
// and ids above INT_MAX. True when the signal was sent.
bool signal_if_ours(uint32_t pid, int sig,
                    const std::function<bool(const std::vector<std::string>&)>& is_ours);
// Whether the process was started with our ZEK_HOME (both unset counts):
// a process of the same command under another home belongs to another
// store. False when its environment cannot be read.
bool shares_our_home(uint32_t pid);
// The session id of a process (from /proc/PID/stat).
[[nodiscard]]
std::optional<uint32_t> session_of(uint32_t pid);

// When the process started, in clock ticks since boot (/proc/PID/stat field
// 22): with the id, it names one process of this boot. Nothing when gone.
[[nodiscard]]
std::optional<uint64_t> process_start_time(uint32_t pid);
// /proc/sys/kernel/random/boot_id, or nothing when unreadable.
[[nodiscard]]
std::optional<std::string> current_boot_id();
// The inode of our pid namespace (/proc/self/ns/pid), or nothing.
[[nodiscard]]
std::optional<uint64_t> own_pid_namespace();
// Whether the process a record names still runs: the id alive (not a
// zombie) and, as far as the record tells, the same process. Another boot
// means ended. An id counted in another pid namespace is looked up there
// (a process of that namespace whose innermost id it is) and is ended when
// none is seen from here. Without a start time only the id is tested, and
// pid 1 then counts as ended: its recorder had lost its parent to init.
bool is_recorded_process_alive(const RecordedProcess& p);
// Fills the identity fields of `r` from the processes its ids name now:
// the boot, our pid namespace, and the start of `parent_pid` and of a
// numeric `pid`. A `parent_pid` of 1 gets a start only when that process is
// Claude Code itself (the first process of a container); otherwise pid 1 is
// init, which took over an ended parent, and never ends.
void mark_processes(InfoJson& r);

}  // namespace common::types
