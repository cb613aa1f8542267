// The death notice's parser.

#include "common/text.h"
#include "live/spine.h"

namespace live::spine {

std::optional<std::string_view> extract_psyche_dead_id(std::string_view text) {
  size_t at = text.find(DEATH_MARKER);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(at + DEATH_MARKER.size());
  // An EVENT line's closing tag, or the lines after the notice.
  rest = rest.substr(0, rest.find_first_of("<\n"));
  rest = common::text::trim_ascii_white_space(rest);
  if (rest.empty()) return std::nullopt;
  for (char c : rest) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_';
    if (!ok) return std::nullopt;
  }
  return rest;
}

}  // namespace live::spine
