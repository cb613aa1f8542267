// Version texts and the sentinel that records the last announced one.

#include "common/file.h"
#include "common/env.h"
#include "common/json.h"
#include "common/vellary.h"
#include "vell/version_changelog.h"

namespace vell::version_changelog {

std::string current_version() {
  if (auto v = common::env::get_non_empty("ZEK_OVERRIDE_PKG_VERSION")) return *v;
  return VELL_VERSION;
}

bool is_plain_semver(std::string_view text) {
  int parts = 0;
  size_t start = 0;
  for (;;) {
    size_t dot = text.find('.', start);
    auto part = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (part.empty()) return false;
    for (char c : part) {
      if (c < '0' || c > '9') return false;
    }
    ++parts;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts == 3;
}

std::optional<Triple> parse_semver_tuple(std::string_view text) {
  if (!is_plain_semver(text)) return std::nullopt;
  uint32_t n[3] = {0, 0, 0};
  int i = 0;
  for (char c : text) {
    if (c == '.') {
      ++i;
      continue;
    }
    uint64_t next = uint64_t{n[i]} * 10 + static_cast<uint64_t>(c - '0');
    if (next > 0xFFFFFFFFull) return std::nullopt;
    n[i] = static_cast<uint32_t>(next);
  }
  return Triple{n[0], n[1], n[2]};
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
  if (!is_plain_semver(version)) return std::nullopt;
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
