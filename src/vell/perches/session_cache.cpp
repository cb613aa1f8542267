// The session cache maps Claude Code session ids to perch ids as one compact
// JSON object. It is only a hint: every hit is checked against the records,
// and removing the file at any time is safe.

#include "common/file.h"
#include "common/id_validate.h"
#include "common/json.h"
#include "common/vellary/home.h"
#include "vell/perches.h"

namespace vell::perches {
namespace file = common::file;
namespace id_validate = common::id_validate;
namespace json = common::json;
namespace vellary = common::vellary;
namespace {

// Enough for the sessions of one machine; past it the cache starts afresh.
constexpr size_t MAX_ENTRIES = 64;

json::Json read_cache_object() {
  auto text = file::read_to_string(session_cache_path());
  if (!text) return json::Json::object();
  auto doc = json::parse_strict(*text);
  if (!doc || !doc->is_object()) return json::Json::object();
  return *doc;
}

}  // namespace

std::optional<std::string> read_session_cache(std::string_view session_id) {
  auto cache = read_cache_object();
  auto it = cache.find(std::string(session_id));
  if (it == cache.end() || !it->is_string()) return std::nullopt;
  auto id = it->get<std::string>();
  if (!id_validate::validate_id(id)) return std::nullopt;
  return id;
}

void write_session_cache(std::string_view session_id, std::string_view perch_id) {
  write_session_cache_entry(session_id, json::Json(std::string(perch_id)));
}

void write_session_cache_entry(std::string_view session_id, json::Json value) {
  auto cache = read_cache_object();
  std::string key(session_id);
  if (auto it = cache.find(key); it != cache.end() && *it == value) return;
  if (cache.size() >= MAX_ENTRIES) cache = json::Json::object();
  cache[key] = std::move(value);
  // A hint, checked at every use: not worth a flush to the disk per session.
  (void)file::replace_cache_file(session_cache_path(), json::dump_compact(cache));
}

std::filesystem::path session_cache_path() { return vellary::vellary_dir() / ".session-cache"; }

void clear_session_cache() {
  std::error_code ec;
  std::filesystem::remove(session_cache_path(), ec);
}

}  // namespace vell::perches
