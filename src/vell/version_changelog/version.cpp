// Version texts and the sentinel that records the last announced one.

#include "common/file.h"
#include "common/env.h"
#include "common/json.h"
#include "common/vellary/paths.h"
#include "vell/version_changelog.h"

namespace vell::version_changelog {

std::string current_version() {
  if (auto v = common::env::get_non_empty("ZEK_OVERRIDE_PKG_VERSION")) return *v;
  return VELL_VERSION;
}

std::filesystem::path sentinel_path() { return common::vellary::last_seen_version_path(); }

std::optional<std::string> read_sentinel() {
  auto text = common::file::read_to_string(sentinel_path());
  if (!text) return std::nullopt;
  auto doc = common::json::parse_strict(*text);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto it = doc->find("version");
  if (it == doc->end() || !it->is_string()) return std::nullopt;
  auto version = it->get<std::string>();
  if (!common::text::is_plain_version(version)) return std::nullopt;
  return version;
}

std::expected<void, std::error_code> write_sentinel(std::string_view version) {
  // The version goes in as given: JSON-escaping it would change what a
  // reader compares, and only plain versions are ever read back.
  std::string text = "{\"version\":\"";
  text.append(version).append("\"}");
  return common::file::atomic_write_string(sentinel_path(), text);
}

}  // namespace vell::version_changelog
