// The file-drop event: its kind and path, and the commune envelope of a
// dropped commune.

#include "common/escape.h"
#include "common/event_line.h"
#include "common/text.h"
#include "common/utf8.h"
#include "live/commune.h"
#include "live/wrapper.h"
#include "live/wrapper/file_drop.h"

namespace live::wrapper {
namespace file_drop {

namespace {
constexpr std::string_view EVENT_CLOSE = "</event>";
}  // namespace

std::optional<DropEvent> parse_file_drop_event(std::string_view text) {
  std::string lower = common::text::ascii_lower(text);
  size_t start = lower.find(EVENT_OPEN);
  if (start == std::string::npos) return std::nullopt;
  if (lower.find(EVENT_CLOSE, start) == std::string::npos) return std::nullopt;
  auto attrs = common::event_line::opening_attrs(text, start);
  if (!attrs) return std::nullopt;
  auto kind = common::event_line::extract_attr_value(*attrs, "kind");
  auto path = common::event_line::extract_attr_value(*attrs, "path");
  // The path's bytes, when the line could not carry them as they are.
  if (auto hex = common::event_line::extract_attr_value(*attrs, "path_hex")) {
    path = common::escape::hex_decode(*hex);
    if (!path) return std::nullopt;
  }
  if (!kind || !path) return std::nullopt;
  if (*kind != "commune" && *kind != "signoff") return std::nullopt;
  if (!path->ends_with("-" + *kind + ".md")) return std::nullopt;
  if (path->find("/.claude/") == std::string::npos) return std::nullopt;
  return DropEvent{std::move(*kind), std::move(*path)};
}

std::string shown_path(std::string_view path) {
  if (common::escape::is_line_safe(path)) return std::string(path);
  return quoted_literal(common::utf8::lossy(path));
}

std::string compose_commune_payload(std::string_view timestamp, const common::git::Stamp& stamp,
                                    std::string_view body) {
  return live::commune::commune_envelope(timestamp, stamp, common::utf8::trim_unicode_white_space(body));
}

}  // namespace file_drop
}  // namespace live::wrapper
