/*
 * Cuts tagged parts out of a text by plain substring search: extract_tag finds one part, and
 * parse_two_slice asks it for both slices before falling back to the whole text.
 */
#include "live/envelope.h"

#include "common/utf8.h"

namespace live::envelope {
using common::utf8::trim_unicode_white_space;

std::optional<std::string> extract_tag(std::string_view payload, std::string_view tag) {
  std::string open = "<" + std::string(tag) + ">";
  std::string close = "</" + std::string(tag) + ">";
  size_t start = payload.find(open);
  if (start == std::string_view::npos) return std::nullopt;
  start += open.size();
  // Searching from behind the opening tag keeps a stray earlier closing tag from matching.
  size_t end = payload.find(close, start);
  if (end == std::string_view::npos) return std::nullopt;
  return std::string(trim_unicode_white_space(payload.substr(start, end - start)));
}

TwoSlice parse_two_slice(std::string_view payload) {
  TwoSlice out{extract_tag(payload, "live-context"), extract_tag(payload, "project-context")};
  if (!out.live && !out.project) out.live = std::string(trim_unicode_white_space(payload));
  return out;
}

}  // namespace live::envelope
