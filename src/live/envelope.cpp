#include "live/envelope.h"

#include <cstdint>

namespace live::envelope {
namespace {

bool is_white_space(uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// The code point of the well-formed sequence `s[pos, pos + len)`; anything
// malformed decodes to a value that is not white space.
uint32_t decode(std::string_view s, size_t pos, size_t len) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[pos + i]); };
  if (len == 1) return b(0);
  uint32_t c = b(0) & (0xFF >> (len + 1));
  for (size_t i = 1; i < len; ++i) {
    if ((b(i) & 0xC0) != 0x80) return 0xFFFFFFFF;
    c = (c << 6) | (b(i) & 0x3F);
  }
  return c;
}

size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 0;
}

}  // namespace

std::string_view trim_unicode_end(std::string_view text) {
  while (!text.empty()) {
    size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 &&
           (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
      --start;
    }
    size_t len = sequence_length(static_cast<unsigned char>(text[start]));
    if (len != text.size() - start || !is_white_space(decode(text, start, len))) break;
    text.remove_suffix(len);
  }
  return text;
}

std::string_view trim_unicode(std::string_view text) {
  while (!text.empty()) {
    size_t len = sequence_length(static_cast<unsigned char>(text[0]));
    if (len == 0 || len > text.size() || !is_white_space(decode(text, 0, len))) break;
    text.remove_prefix(len);
  }
  return trim_unicode_end(text);
}

std::optional<std::string> extract_tag(std::string_view payload, std::string_view tag) {
  std::string open = "<" + std::string(tag) + ">";
  std::string close = "</" + std::string(tag) + ">";
  size_t start = payload.find(open);
  if (start == std::string_view::npos) return std::nullopt;
  start += open.size();
  size_t end = payload.find(close, start);
  if (end == std::string_view::npos) return std::nullopt;
  return std::string(trim_unicode(payload.substr(start, end - start)));
}

TwoSlice parse_two_slice(std::string_view payload) {
  TwoSlice out{extract_tag(payload, "live-context"), extract_tag(payload, "project-context")};
  if (!out.live && !out.project) out.live = std::string(trim_unicode(payload));
  return out;
}

}  // namespace live::envelope
