// Reading EVENT lines: the one splitter of a whole line, the one reader of
// an opening tag's attributes, and the finder of a tag by its type.

#include "common/escape.h"
#include "common/event_line.h"
#include "common/text.h"

namespace common::event_line {

namespace {
constexpr std::string_view EVENT_OPEN_TAG = "<EVENT ";
constexpr std::string_view EVENT_CLOSE_TAG = "</EVENT>";
}  // namespace

std::optional<EventLineParts> split_event_line(std::string_view line) {
  if (!line.starts_with('<')) return std::nullopt;
  size_t gt = line.find('>', 1);
  if (gt == std::string_view::npos) return std::nullopt;
  std::string_view tag = line.substr(1, gt - 1);
  std::string_view name = tag, attrs;
  if (size_t blank = tag.find(' '); blank != std::string_view::npos) {
    name = tag.substr(0, blank);
    attrs = tag.substr(blank + 1);
    constexpr std::string_view WS = " \t\n\r\f\v";
    size_t first = attrs.find_first_not_of(WS);
    // Attributes of blanks alone need their own case, because substr throws when it is given npos
    // as its start.
    attrs = first == std::string_view::npos
                ? std::string_view{}
                : attrs.substr(first, attrs.find_last_not_of(WS) - first + 1);
  }
  if (name != "EVENT") return std::nullopt;
  std::string_view rest = line.substr(gt + 1);
  // Looked for only past the opening tag, so the two tags cannot overlap; "<EVENT a></EVENT>"
  // gives an empty body.
  if (!rest.ends_with(EVENT_CLOSE_TAG)) return std::nullopt;
  rest.remove_suffix(EVENT_CLOSE_TAG.size());
  return EventLineParts{name, attrs, rest};
}

// Looser than split_event_line: "<EVENT </EVENT>" passes here, though its opening tag never closes
// by itself.
bool body_is_typed_event_envelope(std::string_view text) {
  return text.starts_with(EVENT_OPEN_TAG) && text.ends_with(EVENT_CLOSE_TAG);
}

std::optional<std::string_view> opening_attrs(std::string_view text, size_t at) {
  // Subtracting after the first test keeps a huge `at` from wrapping round. That the tag really
  // stands at `at` is left to the caller.
  if (at > text.size() || text.size() - at < EVENT_OPEN_TAG.size()) return std::nullopt;
  size_t start = at + EVENT_OPEN_TAG.size();
  size_t gt = text.find('>', start);
  if (gt == std::string_view::npos) return std::nullopt;
  return text.substr(start, gt - start);
}

std::optional<size_t> find_event_of_type(std::string_view text, std::string_view type) {
  // The place found in the lowered copy is returned as a place in `text`, so lowering must keep
  // every byte at its offset.
  const std::string lower = text::ascii_lower(text);
  const std::string open = text::ascii_lower(EVENT_OPEN_TAG);
  constexpr std::string_view TYPE_ATTR = "type=\"";
  // The search resumes one byte further on, not past the tag, so an opening tag nested in a
  // rejected one is still found.
  for (size_t at = lower.find(open); at != std::string::npos; at = lower.find(open, at + 1)) {
    std::string_view attrs = std::string_view(lower).substr(at + open.size());
    if (!attrs.starts_with(TYPE_ATTR)) continue;
    attrs.remove_prefix(TYPE_ATTR.size());
    // `type` and the value's closing quote: the whole value.
    if (attrs.starts_with(type) && attrs.substr(type.size()).starts_with('"')) return at;
  }
  return std::nullopt;
}

std::optional<std::string> extract_attr_value(std::string_view attrs, std::string_view name) {
  size_t i = 0;
  while (i < attrs.size()) {
    if (attrs[i] == ' ') {
      ++i;
      continue;
    }
    size_t eq = attrs.find('=', i);
    // Everything from `i` up to the equals sign counts as the name: in `a b="1"` the name is `a
    // b`, and asking for `b` finds nothing.
    if (eq == std::string_view::npos || eq + 1 >= attrs.size() || attrs[eq + 1] != '"') {
      return std::nullopt;
    }
    size_t close = attrs.find('"', eq + 2);
    if (close == std::string_view::npos) return std::nullopt;
    if (attrs.substr(i, eq - i) == name) {
      // The first attribute of that name decides: when it is empty, a later one with a value is
      // not consulted.
      if (close == eq + 2) return std::nullopt;
      // In ` from="a&amp;b"` the equals sign is at 5 and the closing quote at 14, so seven
      // characters from 7 on are unescaped to `a&b`.
      return escape::event_attr_unescape(attrs.substr(eq + 2, close - eq - 2));
    }
    i = close + 1;
  }
  return std::nullopt;
}

std::optional<std::string> parse_event_from_attr(std::string_view text) {
  // Matches upper case only, unlike find_event_of_type, and a first tag without `from` ends the
  // search.
  size_t at = text.find(EVENT_OPEN_TAG);
  if (at == std::string_view::npos) return std::nullopt;
  auto attrs = opening_attrs(text, at);
  if (!attrs) return std::nullopt;
  return extract_attr_value(*attrs, "from");
}

}  // namespace common::event_line
