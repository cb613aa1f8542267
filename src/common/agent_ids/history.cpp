// Reading, writing and bumping `.claude/LIVE_AGENT_IDS.json`.

#include <cstdio>

#include "common/utf8.h"
#include "common/file.h"
#include "common/agent_ids.h"
#include "common/json.h"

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
  return common::json::dump_indented(root);
}

// Far above any history's size: ids are short and few.
constexpr size_t MAX_HISTORY_BYTES = 1u << 20;

// The history lies in a folder any checkout can fill: its text is read only
// from a regular file within the bound, with neither it nor its folder a
// link; the error otherwise, no_such_file_or_directory when there is none.
std::expected<std::string, std::error_code> read_text(const std::filesystem::path& file) {
  std::filesystem::path folder = file.parent_path();
  if (folder.empty()) return common::file::read_regular_under(".", file, MAX_HISTORY_BYTES);
  std::filesystem::path root = folder.parent_path();
  return common::file::read_regular_under(root.empty() ? "." : root,
                                          folder.filename() / file.filename(),
                                          MAX_HISTORY_BYTES);
}

// Whether `folder` may be written in: a folder of its own, not a link to
// one elsewhere.
bool own_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  auto status = std::filesystem::symlink_status(folder, ec);
  return !ec && std::filesystem::is_directory(status);
}

AgentIdsState parse_text(const std::filesystem::path& file, const std::string& text) {
  if (!utf8::is_valid(text)) return empty_state();
  auto parsed = json::parse_lenient(text);
  if (!parsed) {
    std::fprintf(stderr, "[agent_ids] malformed JSON at %s: %s — treating as empty\n",
                 file.c_str(), parsed.error().c_str());
    return empty_state();
  }
  Json root = std::move(*parsed);
  AgentIdsState state;
  state.version = 1;
  if (!root.is_object()) return state;
  state.version = version_of(root);
  state.last_used = non_empty_string(root, "last_used");
  state.ids = entries_of(root, format_mtime_iso(file));
  return state;
}

}  // namespace

std::filesystem::path project_local_ids_path() { return ".claude/LIVE_AGENT_IDS.json"; }

std::expected<AgentIdsState, std::string> read_checked(const std::filesystem::path& file) {
  auto text = read_text(file);
  if (!text) {
    if (text.error() == std::errc::no_such_file_or_directory) return empty_state();
    return std::unexpected(common::file::read_failure_text(text.error(), MAX_HISTORY_BYTES));
  }
  if (!utf8::is_valid(*text)) return std::unexpected(std::string("not UTF-8 text"));
  return parse_text(file, *text);
}

AgentIdsState read_from(const std::filesystem::path& file) {
  return read_checked(file).value_or(empty_state());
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
  // A `.claude` that is a link would take the history somewhere else.
  if (!own_folder(folder)) return;
  auto lock = common::file::FileLock::acquire_folder(folder, common::file::RECORD_LOCK_WAIT);
  if (!lock) return;  // a history that cannot be kept never stops the caller
  // A history that is there but cannot be read (a link, a FIFO, too large)
  // is left as it is rather than replaced by this one id.
  auto text = read_text(file);
  if (!text && text.error() != std::errc::no_such_file_or_directory) return;
  AgentIdsState state = text ? parse_text(file, *text) : empty_state();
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

std::expected<AgentIdsState, std::string> read_project_local_checked() {
  return read_checked(project_local_ids_path());
}

}  // namespace common::agent_ids
