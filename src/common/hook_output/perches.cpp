#include <filesystem>

#include "common/file.h"
#include "common/hook_output.h"
#include "common/id_validate.h"
#include "common/vellary.h"
#include "common/vellary_history.h"

namespace common::hook_output {
namespace fs = std::filesystem;
namespace {

using types::PerchState;

bool is_self_state(PerchState s) {
  return s != PerchState::Psyche && s != PerchState::Spine && s != PerchState::Touch;
}

// Same as `list_self_perches`, keeping each perch's folder for writing back.
std::vector<vellary::PerchEntry> self_entries() {
  std::vector<vellary::PerchEntry> out;
  for (auto& e : vellary::enumerate_perches()) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(vellary::ready_file_at(e.dir), ec))) continue;
    if (!is_self_state(e.info.state)) continue;
    out.push_back(std::move(e));
  }
  return out;
}

std::optional<size_t> first_with_parent(const std::vector<vellary::PerchEntry>& entries) {
  auto parent = types::get_parent_pid();
  if (!parent) return std::nullopt;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].info.parent_pid == parent) return i;
  }
  return std::nullopt;
}

void patch_session_id_at(const fs::path& perch_folder, std::string_view session_id) {
  vellary::edit_record(vellary::info_file_at(perch_folder), [&](json::Json& doc) {
    auto& held = doc["session_id"];
    if (held.is_string() && held.get<std::string>() == session_id) return false;
    held = std::string(session_id);
    return true;
  });
}

}  // namespace

std::vector<std::pair<std::string, types::InfoJson>> list_self_perches() {
  std::vector<std::pair<std::string, types::InfoJson>> out;
  for (auto& e : self_entries()) out.emplace_back(e.info.vell_id, std::move(e.info));
  return out;
}

std::optional<std::string> find_perch_by_parent_pid() {
  auto entries = self_entries();
  if (auto i = first_with_parent(entries)) return entries[*i].info.vell_id;
  return std::nullopt;
}

std::optional<std::string> find_perch_by_session(std::string_view session_id) {
  if (session_id.empty()) return std::nullopt;
  auto entries = self_entries();
  auto holds = [&](const vellary::PerchEntry& e) { return e.info.session_id == session_id; };
  // A cache entry counts only while the record it points at still holds the
  // session, so a stale or forged entry can never redirect a hook.
  if (auto cached = read_session_cache(session_id)) {
    for (const auto& e : entries) {
      if (e.info.vell_id == *cached && holds(e)) return *cached;
    }
  }
  for (const auto& e : entries) {
    if (holds(e)) {
      write_session_cache(session_id, e.info.vell_id);
      return e.info.vell_id;
    }
  }
  auto i = first_with_parent(entries);
  if (!i) return std::nullopt;
  patch_session_id_at(entries[*i].dir, session_id);
  write_session_cache(session_id, entries[*i].info.vell_id);
  return entries[*i].info.vell_id;
}

void patch_session_id(std::string_view perch_id, std::string_view session_id) {
  if (!id_validate::validate_id(perch_id)) return;
  patch_session_id_at(vellary::perch_dir(perch_id), session_id);
}

}  // namespace common::hook_output
