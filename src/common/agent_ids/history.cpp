// Reading, writing and bumping `.claude/LIVE_AGENT_IDS.json`.

#include <cstdio>

#include "common/utf8.h"
#include "common/file.h"
#include "common/agent_ids.h"
#include "common/env.h"
#include "common/json.h"
#include "common/vellary.h"

namespace common::agent_ids {
namespace {

using json::Json;

AgentIdsState empty_state() { return AgentIdsState{}; }

uint32_t version_of(const Json& root) {
  auto it = root.find("version");
  if (it == root.end()) return 1;
  // The reader gives every non-negative integer as unsigned.
  return it->is_number_unsigned() ? static_cast<uint32_t>(it->get<uint64_t>()) : 1;
}

std::string non_empty_string(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

std::vector<AgentEntry> entries_of(const Json& root, const std::string& fill_in) {
  std::vector<AgentEntry> out;
  auto it = root.find("ids");
  if (it == root.end() || !it->is_array()) return out;
  for (const Json& element : *it) {
    if (element.is_string()) {
      out.push_back({element.get<std::string>(), fill_in});
    } else if (element.is_object()) {
      std::string id = non_empty_string(element, "id");
      if (id.empty()) continue;
      std::string active = non_empty_string(element, "last_active");
      out.push_back({std::move(id), active.empty() ? fill_in : std::move(active)});
    }
  }
  return out;
}

std::string render(const AgentIdsState& state) {
  Json ids = Json::array();
  for (const auto& entry : state.ids) {
    Json e = Json::object();
    e["id"] = entry.id;
    e["last_active"] = entry.last_active;
    ids.push_back(std::move(e));
  }
  Json root = Json::object();
  root["version"] = 2;
  root["ids"] = std::move(ids);
  root["last_used"] = state.last_used;
  return root.dump(2, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

std::filesystem::path project_local_ids_path() { return ".claude/LIVE_AGENT_IDS.json"; }

AgentIdsState read_from(const std::filesystem::path& file) {
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) return empty_state();
  auto text = common::file::read_to_string(file);
  if (!text || !utf8::is_valid(*text)) return empty_state();
  Json root;
  try {
    root = Json::parse(*text);
  } catch (const Json::exception& e) {
    std::fprintf(stderr, "[agent_ids] malformed JSON at %s: %s — treating as empty\n",
                 file.c_str(), e.what());
    return empty_state();
  }
  AgentIdsState state;
  state.version = 1;
  if (!root.is_object()) return state;
  state.version = version_of(root);
  state.last_used = non_empty_string(root, "last_used");
  state.ids = entries_of(root, format_mtime_iso(file));
  return state;
}

std::expected<void, std::error_code> write_to(const std::filesystem::path& file,
                                              const AgentIdsState& state) {
  if (auto parent = file.parent_path(); !parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return std::unexpected(ec);
  }
  return common::file::atomic_write_string(file, render(state));
}

void bump(const std::filesystem::path& file, std::string_view id, BumpSource source) {
  // The folder must exist before it can be locked; the lock is on the folder
  // itself, so no lock file appears in the user's repository.
  std::filesystem::path folder = file.parent_path().empty() ? "." : file.parent_path();
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  auto lock = common::file::FileLock::acquire_folder(folder, common::file::RECORD_LOCK_WAIT);
  if (!lock) return;  // a history that cannot be kept never stops the caller
  AgentIdsState state = read_from(file);
  std::string now = current_iso_utc();
  bool found = false;
  for (auto& entry : state.ids) {
    if (entry.id == id) {
      entry.last_active = now;
      found = true;
      break;
    }
  }
  if (!found) state.ids.push_back({std::string(id), now});
  if (source == BumpSource::Start || source == BumpSource::Revive) state.last_used = id;
  state.version = 2;
  (void)write_to(file, state);
}

void bump_project_local(std::string_view id, BumpSource source) {
  bump(project_local_ids_path(), id, source);
}

AgentIdsState read_project_local() { return read_from(project_local_ids_path()); }

}  // namespace common::agent_ids
