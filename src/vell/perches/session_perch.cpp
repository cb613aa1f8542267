#include <filesystem>

#include "common/file.h"
#include "common/id_validate.h"
#include "common/vellary.h"
#include "vell/perches.h"

namespace vell::perches {
namespace id_validate = common::id_validate;
namespace json = common::json;
namespace types = common::types;
namespace vellary = common::vellary;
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
    if (!vellary::has_ready_marker(e.dir)) continue;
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

bool is_worker(const vellary::PerchEntry& e) {
  return e.info.state == PerchState::Working || vellary::is_worker_perch_path(e.dir);
}

// The cached perch for the session, checked against its record alone: the
// fast path of every hook reads one record and one marker, however many
// perches the store holds. A stale or forged entry never redirects a hook.
std::optional<std::string> cached_perch(std::string_view session_id) {
  auto cached = read_session_cache(session_id);
  if (!cached) return std::nullopt;
  fs::path dir = vellary::perch_dir(*cached);
  if (!vellary::is_ready_at(dir)) return std::nullopt;
  auto info = types::read_info_at(dir);
  if (!info || info->vell_id != *cached || info->session_id != session_id) return std::nullopt;
  if (!is_self_state(info->state) || info->state == PerchState::Working) return std::nullopt;
  return cached;
}

// The perch of `entries` whose record holds `session_id`. Workers carry the
// session id of their parent's session: the session's own perch is the one
// that is not a worker.
std::optional<size_t> holder_of(const std::vector<vellary::PerchEntry>& entries,
                                std::string_view session_id) {
  for (size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].info.session_id == session_id && !is_worker(entries[i])) return i;
  }
  return std::nullopt;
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
  if (auto cached = cached_perch(session_id)) return cached;
  // Stamped before the search, so that a perch brought up during it changes
  // the stamp the next hook takes.
  auto parent = types::get_parent_pid();
  auto stamp = perch_store_stamp();
  if (known_without_perch(session_id, parent, stamp)) return std::nullopt;
  auto entries = self_entries();
  if (auto held = holder_of(entries, session_id)) {
    write_session_cache(session_id, entries[*held].info.vell_id);
    return entries[*held].info.vell_id;
  }
  auto i = first_with_parent(entries);
  if (!i) {
    remember_without_perch(session_id, parent, stamp);
    return std::nullopt;
  }
  patch_session_id_at(entries[*i].dir, session_id);
  write_session_cache(session_id, entries[*i].info.vell_id);
  return entries[*i].info.vell_id;
}

std::optional<std::string> find_perch_holding_session(std::string_view session_id) {
  if (session_id.empty()) return std::nullopt;
  if (auto cached = cached_perch(session_id)) return cached;
  auto entries = self_entries();
  if (auto held = holder_of(entries, session_id)) return entries[*held].info.vell_id;
  return std::nullopt;
}

void patch_session_id(std::string_view perch_id, std::string_view session_id) {
  if (!id_validate::validate_id(perch_id)) return;
  patch_session_id_at(vellary::perch_dir(perch_id), session_id);
}

}  // namespace vell::perches
