// Markers in the psyche's answer: [NAME] at the start of a line, the content
// up to the first [/NAME]. One pass over the answer finds every closing tag
// first, so that an opening tag never searches the rest of the answer: an
// answer of many unclosed tags costs its length, not its square.

#include <unordered_map>

#include "common/text.h"
#include "live/wrapper/claude.h"

namespace live::wrapper::claude {
using common::text::trim_ascii_white_space;

namespace {

constexpr size_t MAX_UNCLOSED_NAMES = 4;

bool is_name_char(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }

// The length of the tag name that starts at `from` and ends before a `]`;
// 0 when there is none.
size_t name_length_at(std::string_view text, size_t from) {
  size_t i = from;
  while (i < text.size() && is_name_char(text[i])) ++i;
  if (i == from || i >= text.size() || text[i] != ']') return 0;
  return i - from;
}

// The name of an opening tag that starts at `at`, or empty.
std::string_view tag_name_at(std::string_view text, size_t at) {
  if (at >= text.size() || text[at] != '[') return {};
  return text.substr(at + 1, name_length_at(text, at + 1));
}

MarkerType type_of(std::string_view name) {
  if (name == "REPLY") return MarkerType::Reply;
  if (name == "NOTIFY") return MarkerType::Notify;
  return MarkerType::Unknown;
}

// Where each closing tag `[/NAME]` stands, by name, in order. Names hold no
// bracket or slash, so two closing tags never overlap, and the first one at
// or after a place is the one a search for its text from there would find.
class ClosingTags {
 public:
  explicit ClosingTags(std::string_view text) {
    for (size_t at = text.find("[/"); at != std::string_view::npos; at = text.find("[/", at + 2)) {
      size_t length = name_length_at(text, at + 2);
      if (length > 0) by_name_[text.substr(at + 2, length)].at.push_back(at);
    }
  }

  // The first closing tag of `name` at or after `from`. Asked with places
  // that never go back for one name, so each list is walked once.
  size_t first_from(std::string_view name, size_t from) {
    auto found = by_name_.find(name);
    if (found == by_name_.end()) return std::string_view::npos;
    Places& places = found->second;
    while (places.next < places.at.size() && places.at[places.next] < from) ++places.next;
    return places.next < places.at.size() ? places.at[places.next] : std::string_view::npos;
  }

 private:
  struct Places {
    std::vector<size_t> at;
    size_t next = 0;
  };
  std::unordered_map<std::string_view, Places> by_name_;
};

void note_unclosed(ParsedMarkers& parsed, std::string_view name) {
  ++parsed.unclosed;
  for (const auto& seen : parsed.unclosed_names) {
    if (seen == name) return;
  }
  if (parsed.unclosed_names.size() < MAX_UNCLOSED_NAMES) {
    parsed.unclosed_names.emplace_back(name);
  } else {
    parsed.more_unclosed_names = true;
  }
}

}  // namespace

ParsedMarkers parse_markers(std::string_view reply) {
  ClosingTags closings(reply);
  ParsedMarkers parsed;
  size_t line_start = 0;
  while (line_start < reply.size()) {
    size_t at = line_start;
    while (at < reply.size() && (reply[at] == ' ' || reply[at] == '\t')) ++at;
    size_t line_end = reply.find('\n', at);
    size_t next_line = line_end == std::string_view::npos ? reply.size() : line_end + 1;
    std::string_view name = tag_name_at(reply, at);
    if (name.empty()) {
      line_start = next_line;
      continue;
    }
    size_t body = at + name.size() + 2;
    size_t close = closings.first_from(name, body);
    if (close == std::string_view::npos) {
      note_unclosed(parsed, name);
      line_start = next_line;
      continue;
    }
    std::string content(trim_ascii_white_space(reply.substr(body, close - body)));
    if (!content.empty()) {
      parsed.markers.push_back(Marker{type_of(name), std::string(name), std::move(content)});
    }
    // Scanning goes on at the next line after the closing tag.
    size_t after = reply.find('\n', close + name.size() + 3);
    line_start = after == std::string_view::npos ? reply.size() : after + 1;
  }
  return parsed;
}

MarkerCut cap_markers(std::vector<Marker>& markers) {
  size_t kept = 0;
  size_t bytes = 0;
  while (kept < markers.size() && kept < MAX_MARKERS_PER_ANSWER &&
         markers[kept].content.size() <= MAX_MARKER_BYTES_PER_ANSWER - bytes) {
    bytes += markers[kept].content.size();
    ++kept;
  }
  MarkerCut cut;
  for (size_t i = kept; i < markers.size(); ++i) {
    ++cut.markers;
    cut.bytes += markers[i].content.size();
  }
  markers.resize(kept);
  return cut;
}

}  // namespace live::wrapper::claude
