// The tracked agent record TRACKED/agents/ID/info.json, bumped by trigger.
//
// A record created by a bump has the keys agent_id, last_started,
// last_machine_name, machine_history, project_history, last_project_name, in
// this order; later bumps change values where they stand.

#include "common/file.h"
#include "common/machine.h"
#include "common/time.h"
#include "common/tracked.h"
#include "common/types.h"
#include "common/vellary/history.h"
#include "common/vellary/paths.h"

namespace common::tracked {
namespace {

using json::Json;

// Keeps an agent's tracked record up to date and summarises it for readers. A bump loads the
// record under the agent's lock, or starts from the default when there is none, lets each helper
// report whether it altered a value, and writes the file back only if one did. Histories are
// edited on copies so that an edit without effect does not count as a change. Reading takes no
// lock and falls back to the agent's other info file when the tracked record cannot be read or
// parsed.
Json default_record(std::string_view agent_id) {
  Json r = Json::object();
  r["agent_id"] = std::string(agent_id);
  r["last_started"] = "";
  r["last_machine_name"] = "";
  r["machine_history"] = Json::array();
  r["project_history"] = Json::array();
  r["last_project_name"] = nullptr;
  return r;
}

// A missing key and a value of another type both give nullopt, so callers need not tell a null
// from an absent field.
std::optional<std::string> text_of(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

Json array_of(const Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_array() ? *it : Json::array();
}

// Sets `key` to `value` when the stored text (missing or not a string reads
// as the empty text) differs.
bool set_text(Json& record, const char* key, const std::string& value) {
  // Setting "" over a null or missing value counts as no change: both sides compare as "", and the
  // record keeps what it had.
  if (text_of(record, key).value_or("") == value) return false;
  record[key] = value;
  return true;
}

// Runs `edit` on a copy of the history under `key` and stores the copy when
// it came out different.
template <typename Edit>
bool edit_history(Json& record, const char* key, Edit edit) {
  // A missing or non-array value is edited as an empty list. If the edit adds nothing, [] equals
  // [] and the stored value stays as it was, even when it was not an array.
  Json before = array_of(record, key);
  Json list = before;
  edit(list);
  if (list == before) return false;
  record[key] = std::move(list);
  return true;
}

// Under other triggers, such as boot and pulse, a bump leaves both project fields alone, whatever
// names it is given.
bool records_projects(std::string_view trigger) {
  return trigger == "commune" || trigger == "signoff" || trigger == "migrate";
}

}  // namespace

// Stamps the bump with the current UTC time; the variant below takes the time from its caller.
bool bump_tracked_agent_info(std::string_view agent_id, std::string_view trigger,
                             const std::vector<std::string>& project_names,
                             std::optional<std::string_view> branch) {
  if (!validate_id_chars(agent_id)) return false;
  return bump_tracked_agent_info_at(agent_id, trigger, project_names, branch,
                                    time::now_iso_utc());
}

// True means a changed record was written. False covers a bad id, a lock not obtained, an unusable
// record, nothing to change and a failed write alike.
bool bump_tracked_agent_info_at(std::string_view agent_id, std::string_view trigger,
                                const std::vector<std::string>& project_names,
                                std::optional<std::string_view> branch, std::string_view now) {
  if (!validate_id_chars(agent_id)) return false;
  std::string host = machine::hostname();
  std::filesystem::path record_file = vellary::tracked_agent_info_path(agent_id);
  (void)ensure_agent_worktree(agent_id);

  // Taken after the worktree request, not before: that request can run the migration, whose synth
  // step acquires this same lock. Held from the read to the write, so two bumps cannot overwrite
  // each other's changes.
  auto lock =
      file::FileLock::acquire(tracked_agent_lock_path(agent_id), file::RECORD_LOCK_WAIT);
  if (!lock) return false;
  auto doc = vellary::read_document(record_file);
  // Only a record that is not there (or is not JSON at all) starts over; one
  // that could not be read is left alone rather than replaced.
  if (doc.state == vellary::DocumentState::Unreadable) return false;
  Json record =
      doc.state == vellary::DocumentState::Ok ? std::move(doc.value) : default_record(agent_id);
  // Valid JSON that is not an object is left on disk untouched.
  if (!record.is_object()) return false;

  // The steps below join with |=, which does not short-circuit, so each edit runs even after an
  // earlier one has reported a change.
  bool changed = vellary::set_if_changed(record, "agent_id", std::string(agent_id));
  if (trigger == "boot" || trigger == "migrate") {
    changed |= set_text(record, "last_started", std::string(now));
  }
  changed |= set_text(record, "last_machine_name", host);
  changed |= edit_history(record, "machine_history", [&](Json& list) {
    vellary::append_history_entry(list, host, std::nullopt, now);
  });
  if (records_projects(trigger) && !project_names.empty()) {
    // The first name given becomes the last project: for {"a", "b"} the field holds "a", while
    // both names go to the history.
    changed |= vellary::set_if_changed(record, "last_project_name", project_names.front());
    changed |= edit_history(record, "project_history", [&](Json& list) {
      // Runs before the appends and inside the same edit, so converting old string entries is
      // enough by itself to get the record written.
      vellary::normalize_legacy_strings_to_objects(list, now);
      for (const auto& name : project_names) {
        vellary::append_history_entry(list, name, branch, now);
      }
    });
  }
  if (!changed) return false;
  return file::atomic_write_string(record_file, json::dump_compact(record)).has_value();
}

// Nullopt means a bad id, or that neither source could be used.
std::optional<TrackedAgentSummary> read_tracked_agent_info_or_fallback(std::string_view agent_id) {
  if (!validate_id_chars(agent_id)) return std::nullopt;
  if (auto text = file::read_to_string(vellary::tracked_agent_info_path(agent_id))) {
    if (auto info = types::parse_tracked_agent_info(*text)) {
      return TrackedAgentSummary{info->last_started, info->last_machine_name,
                                 info->last_project_name};
    }
  }
  // Reached when the tracked record is missing, unreadable or does not parse.
  auto doc = vellary::read_document(vellary::info_file(agent_id));
  if (doc.state != vellary::DocumentState::Ok) return std::nullopt;
  TrackedAgentSummary summary;
  if (doc.value.is_object()) {
    summary.last_started = text_of(doc.value, "started").value_or("");
    Json history = array_of(doc.value, "project_history");
    if (!history.empty()) {
      // Only the front entry is consulted, as a plain string or as an object with a "name"; an
      // empty name leaves the project unset.
      const Json& first = history.front();
      std::optional<std::string> name;
      if (first.is_string()) {
        name = first.get<std::string>();
      } else if (first.is_object()) {
        name = text_of(first, "name");
      }
      if (name && !name->empty()) summary.last_project_name = name;
    }
  }
  // The fallback takes no machine name from the document, so this host stands in, even when the
  // document is not an object.
  summary.last_machine_name = machine::hostname();
  return summary;
}

// Bumps and the migration's synth step both lock this path, which is what keeps them apart; for id
// "a1" the file is agent-a1.lock.
std::filesystem::path tracked_agent_lock_path(std::string_view agent_id) {
  return tracked_locks_dir() / ("agent-" + std::string(agent_id) + ".lock");
}

}  // namespace common::tracked
