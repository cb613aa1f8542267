// Markers in the psyche's answer: [NAME] at the start of a line, the content
// up to the first [/NAME].

#include "common/text.h"
#include "live/wrapper/claude.h"

namespace live::wrapper::claude {
using common::text::trim_whitespace;

namespace {

bool is_name_char(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }

// The name of an opening tag that starts at `at`, or empty.
std::string_view tag_name_at(std::string_view text, size_t at) {
  if (at >= text.size() || text[at] != '[') return {};
  size_t i = at + 1;
  while (i < text.size() && is_name_char(text[i])) ++i;
  if (i == at + 1 || i >= text.size() || text[i] != ']') return {};
  return text.substr(at + 1, i - at - 1);
}

MarkerType type_of(std::string_view name) {
  if (name == "REPLY") return MarkerType::Reply;
  if (name == "NOTIFY") return MarkerType::Notify;
  return MarkerType::Unknown;
}

}  // namespace

ParsedMarkers parse_markers(std::string_view reply) {
  ParsedMarkers parsed;
  size_t line_start = 0;
  while (line_start < reply.size()) {
    size_t at = line_start;
    while (at < reply.size() && (reply[at] == ' ' || reply[at] == '\t')) ++at;
    size_t line_end = reply.find('\n', line_start);
    size_t next_line = line_end == std::string_view::npos ? reply.size() : line_end + 1;
    std::string_view name = tag_name_at(reply, at);
    if (name.empty()) {
      line_start = next_line;
      continue;
    }
    size_t body = at + name.size() + 2;
    std::string closing = "[/" + std::string(name) + "]";
    size_t close = reply.find(closing, body);
    if (close == std::string_view::npos) {
      parsed.unclosed.emplace_back(name);
      line_start = next_line;
      continue;
    }
    std::string content(trim_whitespace(reply.substr(body, close - body)));
    if (!content.empty()) {
      parsed.markers.push_back(Marker{type_of(name), std::string(name), std::move(content)});
    }
    // Scanning goes on at the next line after the closing tag.
    size_t after = reply.find('\n', close + closing.size());
    line_start = after == std::string_view::npos ? reply.size() : after + 1;
  }
  return parsed;
}

}  // namespace live::wrapper::claude
