/*
 * Carries perch records and tracked agent records between structs and JSON text. Reading parses
 * the text strictly into a document and takes it field by field, stopping at the first field that
 * fails with a message saying why. Process marks are the exception: an unreadable one is dropped,
 * and a separate pass can list what was dropped. Lookups by folder go through `read_info_json`
 * instead, which gives a record or nothing. Marks are filled in by a step of their own, after the
 * record has its process ids.
 */
#include "common/file.h"
#include "common/proc.h"
#include "common/time.h"
#include "common/try.h"
#include "common/types.h"
#include "common/utf8.h"

namespace common::types {
namespace {

using json::Json;

template <typename T>
using Result = std::expected<T, std::string>;

constexpr const char* PID_MISMATCH = "data did not match any variant of untagged enum PidValue";

// Indexed by the numeric value of `PerchState`, so the order must follow the enum: value 0 is
// written as "listener". A new state needs its name here and a higher loop limit in
// `parse_perch_state`.
constexpr const char* STATE_NAMES[] = {"listener", "capsule", "live",   "psyche",
                                       "spine",    "touch",   "working"};

Result<Json> parse_object(std::string_view text) {
  TRY_ASSIGN(Json doc, json::parse_strict(text));
  if (!doc.is_object()) return std::unexpected(std::string("invalid type: expected an object"));
  return doc;
}

// A list that reads as empty when its key is missing; `null` is an error.
template <typename T, typename F>
Result<std::vector<T>> read_list(const Json& obj, const char* key, F&& read_one) {
  std::vector<T> out;
  auto it = obj.find(key);
  if (it == obj.end()) return out;
  if (!it->is_array()) {
    return std::unexpected(std::string("invalid type for `") + key + "`, expected a sequence");
  }
  for (const auto& v : *it) {
    // One bad entry fails the whole list; entries already read are not returned.
    TRY_ASSIGN(auto e, read_one(v));
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace

std::string_view perch_state_name(PerchState s) { return STATE_NAMES[static_cast<int>(s)]; }

// The match is exact, so "Live" is not a state.
std::optional<PerchState> parse_perch_state(std::string_view name) {
  for (int i = 0; i < 7; ++i) {
    if (name == STATE_NAMES[i]) return static_cast<PerchState>(i);
  }
  return std::nullopt;
}

// Sets `started` to the current time and leaves the ids of parent and agent, the project history
// and the process marks at their defaults. The marks come from `mark_processes`, which needs the
// pids set here.
InfoJson InfoJson::make(std::string vell_id, std::string mode, uint32_t pid,
                        std::string session_id, PerchState state,
                        std::optional<uint32_t> parent_pid, std::optional<std::string> cwd) {
  InfoJson r;
  r.vell_id = std::move(vell_id);
  r.started = time::format_timestamp();
  r.mode = std::move(mode);
  r.pid = PidValue::number(pid);
  r.session_id = std::move(session_id);
  r.state = state;
  r.parent_pid = parent_pid;
  r.cwd = std::move(cwd);
  return r;
}

Json to_json(const ProjectHistoryEntry& e) {
  Json j = Json::object();
  j["name"] = e.name;
  j["branch"] = e.branch;
  j["first_seen"] = e.first_seen;
  j["last_seen"] = e.last_seen;
  return j;
}

Json to_json(const MachineHistoryEntry& e) {
  Json j = Json::object();
  j["name"] = e.name;
  j["first_seen"] = e.first_seen;
  j["last_seen"] = e.last_seen;
  return j;
}

Json to_json(const InfoJson& r) {
  Json j = Json::object();
  j["vell_id"] = r.vell_id;
  j["started"] = r.started;
  j["mode"] = r.mode;
  // The pid keeps the form it was read in: a number is written as a number, a text as a text, so a
  // record survives being read and written back.
  if (auto n = r.pid.as_number()) {
    j["pid"] = *n;
  } else {
    j["pid"] = std::get<std::string>(r.pid.value);
  }
  j["session_id"] = r.session_id;
  j["state"] = std::string(perch_state_name(r.state));
  // Optional fields without a value are left out rather than written as `null`, and so is an empty
  // project history.
  if (r.parent_pid) j["parent_pid"] = *r.parent_pid;
  if (r.parent_id) j["parent_id"] = *r.parent_id;
  if (r.agent_id) j["agent_id"] = *r.agent_id;
  if (r.cwd) j["cwd"] = *r.cwd;
  if (!r.project_history.empty()) {
    Json list = Json::array();
    for (const auto& e : r.project_history) list.push_back(to_json(e));
    j["project_history"] = std::move(list);
  }
  if (r.parent_start) j["parent_start"] = *r.parent_start;
  if (r.pid_start) j["pid_start"] = *r.pid_start;
  if (r.boot_id) j["boot_id"] = *r.boot_id;
  if (r.pid_ns) j["pid_ns"] = *r.pid_ns;
  return j;
}

Json to_json(const TrackedAgentInfo& r) {
  Json j = Json::object();
  j["agent_id"] = r.agent_id;
  j["last_started"] = r.last_started;
  j["last_machine_name"] = r.last_machine_name;
  if (r.last_project_name) j["last_project_name"] = *r.last_project_name;
  // Unlike the perch record, both histories are written here even when empty.
  Json machines = Json::array();
  for (const auto& e : r.machine_history) machines.push_back(to_json(e));
  j["machine_history"] = std::move(machines);
  Json projects = Json::array();
  for (const auto& e : r.project_history) projects.push_back(to_json(e));
  j["project_history"] = std::move(projects);
  return j;
}

std::string to_text(const InfoJson& r) { return json::dump_compact(to_json(r)); }
std::string to_text(const TrackedAgentInfo& r) { return json::dump_compact(to_json(r)); }

// Also called by the event reader once its `project_history` list closes, so a change to what an
// entry accepts reaches both readers.
Result<ProjectHistoryEntry> project_entry_from_json(const Json& v) {
  if (!v.is_object()) {
    return std::unexpected(std::string("invalid type: expected struct ProjectHistoryEntry"));
  }
  ProjectHistoryEntry e;
  // Each key is paired with the address of its member; the pairs are tried in this order, which
  // decides the error reported when several fields are bad.
  for (auto [key, field] : {std::pair{"name", &e.name}, std::pair{"branch", &e.branch},
                            std::pair{"first_seen", &e.first_seen},
                            std::pair{"last_seen", &e.last_seen}}) {
    TRY_ASSIGN(*field, json::required_string(v, key));
  }
  return e;
}

Result<MachineHistoryEntry> machine_entry_from_json(const Json& v) {
  if (!v.is_object()) {
    return std::unexpected(std::string("invalid type: expected struct MachineHistoryEntry"));
  }
  MachineHistoryEntry e;
  for (auto [key, field] : {std::pair{"name", &e.name}, std::pair{"first_seen", &e.first_seen},
                            std::pair{"last_seen", &e.last_seen}}) {
    TRY_ASSIGN(*field, json::required_string(v, key));
  }
  return e;
}

// Must accept the same texts as `InfoRecordEvents`, which reads the same record without a document
// or messages. A field added or loosened here needs the same change there, or a record would read
// one way by folder and another way through this function.
Result<InfoJson> parse_info_json(std::string_view text) {
  TRY_ASSIGN(const Json& o, parse_object(text));
  InfoJson r;
  for (auto [key, field] : {std::pair{"vell_id", &r.vell_id}, std::pair{"started", &r.started},
                            std::pair{"mode", &r.mode}, std::pair{"session_id", &r.session_id}}) {
    TRY_ASSIGN(auto s, json::required_string(o, key));
    *field = std::move(s);
  }
  auto pid = o.find("pid");
  if (pid == o.end()) return std::unexpected(std::string("missing field `pid`"));
  // A number that fails this test is not a string either, so it ends in the mismatch error instead
  // of being cut to 32 bits by the cast.
  if (json::is_u32(*pid)) {
    r.pid = PidValue::number(static_cast<uint32_t>(pid->get<uint64_t>()));
  } else if (pid->is_string()) {
    r.pid = PidValue::text(pid->get<std::string>());
  } else {
    return std::unexpected(std::string(PID_MISMATCH));
  }
  TRY_ASSIGN(auto state, json::required_string(o, "state"));
  auto kind = parse_perch_state(state);
  // The state is read as text first, so that the message can quote the unknown name.
  if (!kind) return std::unexpected("unknown variant `" + state + "` for `state`");
  r.state = *kind;
  TRY_ASSIGN(r.parent_pid, json::optional_u32(o, "parent_pid"));
  for (auto [key, field] : {std::pair{"parent_id", &r.parent_id},
                            std::pair{"agent_id", &r.agent_id}, std::pair{"cwd", &r.cwd}}) {
    TRY_ASSIGN(*field, json::optional_string(o, key));
  }
  TRY_ASSIGN(r.project_history,
             read_list<ProjectHistoryEntry>(o, "project_history", project_entry_from_json));
  // A process mark that does not read is left out: the record is judged by
  // its ids, as one written before the marks were.
  for (auto [key, field] : {std::pair{"parent_start", &r.parent_start},
                            std::pair{"pid_start", &r.pid_start}, std::pair{"pid_ns", &r.pid_ns}}) {
    // A negative number, a fraction or a quoted "7" leaves the mark empty without failing the
    // record.
    if (auto it = o.find(key); it != o.end() && it->is_number_unsigned()) {
      *field = it->get<uint64_t>();
    }
  }
  if (auto it = o.find("boot_id"); it != o.end() && it->is_string()) {
    r.boot_id = it->get<std::string>();
  }
  return r;
}

// Lists the marks that `parse_info_json` drops, with their values, so its type tests must stay the
// mirror of those there. For example, "pid_start" holding a text is listed, while a missing key or
// `null` is not. A text that is no JSON object gives an empty list, so an empty result does not
// show that the record reads.
std::vector<IgnoredMark> ignored_process_marks(std::string_view text) {
  std::vector<IgnoredMark> out;
  auto doc = json::parse_strict(text);
  if (!doc || !doc->is_object()) return out;
  constexpr size_t SHOWN = 64;
  for (auto [key, number] : {std::pair{"parent_start", true}, std::pair{"pid_start", true},
                             std::pair{"boot_id", false}, std::pair{"pid_ns", true}}) {
    auto it = doc->find(key);
    if (it == doc->end() || it->is_null()) continue;
    if (number ? it->is_number_unsigned() : it->is_string()) continue;
    std::string value = json::dump_compact(*it);
    // The limit counts bytes, and the cut must not split a character: if a three-byte character
    // starts at byte 63, the first 63 bytes are kept and the dots follow.
    if (value.size() > SHOWN) value = value.substr(0, utf8::floor_boundary(value, SHOWN)) + "...";
    out.push_back({key, std::move(value)});
  }
  return out;
}

// Three texts are required; the last project name may be missing, and a missing history reads as
// empty.
Result<TrackedAgentInfo> parse_tracked_agent_info(std::string_view text) {
  TRY_ASSIGN(const Json& o, parse_object(text));
  TrackedAgentInfo r;
  for (auto [key, field] : {std::pair{"agent_id", &r.agent_id},
                            std::pair{"last_started", &r.last_started},
                            std::pair{"last_machine_name", &r.last_machine_name}}) {
    TRY_ASSIGN(*field, json::required_string(o, key));
  }
  TRY_ASSIGN(r.last_project_name, json::optional_string(o, "last_project_name"));
  TRY_ASSIGN(r.machine_history,
             read_list<MachineHistoryEntry>(o, "machine_history", machine_entry_from_json));
  TRY_ASSIGN(r.project_history,
             read_list<ProjectHistoryEntry>(o, "project_history", project_entry_from_json));
  return r;
}

// A file that cannot be read and a record that is refused both come back empty, so callers cannot
// tell them apart.
std::optional<InfoJson> read_info_at(const std::filesystem::path& perch_folder) {
  auto text = file::read_to_string(perch_folder / INFO_FILE);
  if (!text) return std::nullopt;
  return read_info_json(*text);
}

// Also empty when the record holds its pid as a text.
std::optional<uint32_t> get_pid_from_info(const std::filesystem::path& perch_folder) {
  auto info = read_info_at(perch_folder);
  if (!info) return std::nullopt;
  return info->pid.as_number();
}

std::optional<uint32_t> get_parent_pid_from_info(const std::filesystem::path& perch_folder) {
  auto info = read_info_at(perch_folder);
  if (!info) return std::nullopt;
  return info->parent_pid;
}

// Only the pid is required; marks the record lacks are passed on empty. The boot id and pid
// namespace are kept once per record and shared with `recorded_listener`.
std::optional<proc::RecordedProcess> recorded_parent(const InfoJson& r) {
  if (!r.parent_pid) return std::nullopt;
  return proc::RecordedProcess{*r.parent_pid, r.parent_start, r.boot_id, r.pid_ns};
}

std::optional<proc::RecordedProcess> recorded_listener(const InfoJson& r) {
  auto pid = r.pid.as_number();
  if (!pid) return std::nullopt;
  return proc::RecordedProcess{*pid, r.pid_start, r.boot_id, r.pid_ns};
}

// Call this after `pid` and `parent_pid` are set, as the start times are looked up by those ids.
void mark_processes(InfoJson& r) {
  r.boot_id = proc::current_boot_id();
  r.pid_ns = proc::own_pid_namespace();
  // Cleared before the early return, so that start times from an earlier marking are not left
  // beside the new boot id and namespace.
  r.parent_start.reset();
  r.pid_start.reset();
  // A /proc of another pid namespace would give the start of whatever has
  // our ids there.
  if (!proc::proc_is_our_namespaces()) return;
  if (r.parent_pid) {
    // Parent 1 gets a start time only if `is_claude_code` holds for it; any other parent is looked
    // up without that test.
    if (*r.parent_pid != 1 || proc::is_claude_code(1)) {
      r.parent_start = proc::process_start_time(*r.parent_pid);
    }
  }
  // A pid held as a text has no process to look up, so `pid_start` stays empty.
  if (auto listener = r.pid.as_number()) r.pid_start = proc::process_start_time(*listener);
}

}  // namespace common::types
