// Sessions known to have no perch. Most Claude Code sessions never bring a
// perch up, and without this every one of their hooks would read every perch
// record in the store to learn so again. The answer is kept in the session
// cache beside the store's perch stamp, read before the search; it stands
// only while the stamp is the same, however many perches the store holds.

#include <string>

#include "common/file.h"
#include "common/json.h"
#include "common/vellary/perch_life.h"
#include "vell/perches.h"

namespace vell::perches {
namespace file = common::file;
namespace json = common::json;
namespace vellary = common::vellary;
namespace {

constexpr const char* NO_PERCH_KEY = "no_perch";
constexpr const char* PARENT_KEY = "parent";

json::Json parent_json(std::optional<uint32_t> parent) {
  return parent ? json::Json(*parent) : json::Json(nullptr);
}

}  // namespace

PerchStoreStamp perch_store_stamp() {
  auto token = vellary::settled_perch_stamp();
  if (!token) return {};
  return {*token, true};
}

bool known_without_perch(std::string_view session_id, std::optional<uint32_t> parent,
                         const PerchStoreStamp& stamp) {
  if (!stamp.settled) return false;
  auto text = file::read_to_string(session_cache_path());
  if (!text) return false;
  auto cache = json::parse_strict(*text);
  if (!cache || !cache->is_object()) return false;
  auto it = cache->find(std::string(session_id));
  if (it == cache->end() || !it->is_object()) return false;
  auto held = it->find(NO_PERCH_KEY);
  auto held_parent = it->find(PARENT_KEY);
  return held != it->end() && *held == stamp.hash && held_parent != it->end() &&
         *held_parent == parent_json(parent);
}

void remember_without_perch(std::string_view session_id, std::optional<uint32_t> parent,
                            const PerchStoreStamp& stamp) {
  if (!stamp.settled) return;
  json::Json entry = json::Json::object();
  entry[NO_PERCH_KEY] = stamp.hash;
  entry[PARENT_KEY] = parent_json(parent);
  write_session_cache_entry(session_id, std::move(entry));
}

}  // namespace vell::perches
