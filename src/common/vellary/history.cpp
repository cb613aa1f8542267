// History lists: the upsert, the conversion of legacy string entries, and
// a perch's project history on disk.

#include <set>

#include "common/file.h"
#include "common/id_validate.h"
#include "common/time.h"
#include "common/utf8.h"
#include "common/vellary/history.h"
#include "common/vellary/paths.h"
#include "common/vellary/snapshot.h"

namespace common::vellary {
namespace {

using json::Json;

// The pointer refers to the string inside `entry`, so it holds only while that entry is neither
// moved nor changed. A bare string entry gives nullptr, as does an object whose name is missing or
// not a string.
const std::string* entry_name(const Json& entry) {
  if (!entry.is_object()) return nullptr;
  auto it = entry.find("name");
  if (it == entry.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

// The perch's `project_history` array, or nothing when the record cannot be
// read, is not an object or holds no array there.
std::optional<Json> perch_history(std::string_view perch_id) {
  // Checked before the id becomes part of a path.
  if (!id_validate::validate_id(perch_id)) return std::nullopt;
  auto doc = read_document(info_file(perch_id));
  if (doc.state != DocumentState::Ok || !doc.value.is_object()) return std::nullopt;
  auto it = doc.value.find("project_history");
  if (it == doc.value.end() || !it->is_array()) return std::nullopt;
  // Returned as a copy, since `doc` ends with this call.
  return *it;
}

}  // namespace

Document read_document(const path& file) {
  auto text = file::read_to_string(file);
  if (!text) {
    // Only "no such file" counts as missing; other errors, such as denied permission, give
    // Unreadable.
    bool missing = text.error() == std::errc::no_such_file_or_directory;
    return {missing ? DocumentState::Missing : DocumentState::Unreadable, {}};
  }
  if (!utf8::is_valid(*text)) return {DocumentState::Invalid, {}};
  auto value = json::parse_lenient(*text);
  if (!value) return {DocumentState::Invalid, {}};
  return {DocumentState::Ok, std::move(*value)};
}

bool set_if_changed(Json& object, const char* key, Json value) {
  auto it = object.find(key);
  if (it != object.end() && *it == value) return false;
  object[key] = std::move(value);
  return true;
}

bool append_history_entry(Json& list, std::string_view name,
                          std::optional<std::string_view> branch, std::string_view now) {
  // Any value that is not an array is discarded here and the list starts empty.
  if (!list.is_array()) list = Json::array();
  for (auto& entry : list) {
    const std::string* n = entry_name(entry);
    if (n == nullptr || *n != name) continue;
    entry["last_seen"] = std::string(now);
    // Without a branch the entry keeps the one it has.
    if (branch) entry["branch"] = std::string(*branch);
    return true;
  }
  Json fresh = Json::object();
  fresh["name"] = std::string(name);
  if (branch) fresh["branch"] = std::string(*branch);
  fresh["first_seen"] = std::string(now);
  fresh["last_seen"] = std::string(now);
  list.push_back(std::move(fresh));
  return true;
}

void normalize_legacy_strings_to_objects(Json& list, std::string_view now) {
  if (!list.is_array()) return;
  std::set<std::string> seen;
  // Object names are gathered in a pass of their own, so that a string is dropped even when its
  // object comes later. With "a", {name "b"}, "b", "a" the set starts as {b}: the first "a" is
  // converted, then "b" and the second "a" are dropped.
  for (const auto& entry : list) {
    if (const std::string* n = entry_name(entry)) seen.insert(*n);
  }
  Json out = Json::array();
  for (auto& entry : list) {
    if (!entry.is_string()) {
      out.push_back(std::move(entry));
      continue;
    }
    std::string name = entry.get<std::string>();
    // The insert also records this string's name, which is how a later duplicate is caught.
    if (!seen.insert(name).second) continue;
    Json converted = Json::object();
    converted["name"] = name;
    converted["branch"] = "";
    converted["first_seen"] = std::string(now);
    converted["last_seen"] = std::string(now);
    out.push_back(std::move(converted));
  }
  list = std::move(out);
}

bool append_project_history(std::string_view perch_id, const std::vector<std::string>& names,
                            std::optional<std::string_view> branch) {
  if (names.empty()) return false;
  return append_project_history_at(perch_id, names, branch, time::now_iso_utc());
}

bool append_project_history_at(std::string_view perch_id, const std::vector<std::string>& names,
                               std::optional<std::string_view> branch, std::string_view now) {
  if (names.empty() || !id_validate::validate_id(perch_id)) return false;
  path record = info_file(perch_id);
  // The lock lives in the perch folder, so a perch that does not exist is
  // never created by it.
  auto lock = file::FileLock::acquire(file::record_lock_path(record), file::RECORD_LOCK_WAIT);
  if (!lock) return false;
  // Read only once the lock is held; a copy read earlier could lack another process's append, and
  // writing it back would lose that entry.
  auto doc = read_document(record);
  // A record that is missing or does not parse is left alone rather than replaced by one holding
  // only a history.
  if (doc.state != DocumentState::Ok || !doc.value.is_object()) return false;

  auto it = doc.value.find("project_history");
  Json before = it != doc.value.end() && it->is_array() ? *it : Json::array();
  Json list = before;
  // Must come before the appends, which match objects only: a legacy "a" would otherwise stay
  // beside a new object named "a".
  normalize_legacy_strings_to_objects(list, now);
  for (const auto& name : names) append_history_entry(list, name, branch, now);
  // A refresh sets `last_seen`, so a later `now` counts as a change. Repeating a call with the
  // same names, branch and `now` finds the list equal and writes nothing.
  if (list == before) return false;
  doc.value["project_history"] = std::move(list);
  // Besides replacing the file, `write_record` renews the perch stamp, which a direct write would
  // leave standing.
  return snapshot::write_record(record, json::dump_compact(doc.value));
}

bool perch_has_repo_history(std::string_view perch_id, std::string_view name) {
  auto list = perch_history(perch_id);
  if (!list) return false;
  for (const auto& entry : *list) {
    if (entry.is_string() && entry.get_ref<const std::string&>() == name) return true;
    // Writers leave only objects behind, so they count as much as strings.
    if (const std::string* n = entry_name(entry); n != nullptr && *n == name) return true;
  }
  return false;
}

bool perch_has_any_repo_history(std::string_view perch_id, const std::vector<std::string>& names) {
  // Each name reads the record again, until the first match; no names give false.
  for (const auto& name : names) {
    if (perch_has_repo_history(perch_id, name)) return true;
  }
  return false;
}

}  // namespace common::vellary
