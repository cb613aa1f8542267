// Previewing a message for the wrapper log.

#include <sstream>

#include "common/escape.h"
#include "common/event_line.h"
#include "common/text.h"
#include "common/utf8.h"
#include "live/wrapper/claude.h"

namespace live::wrapper::claude {
using common::text::trim_ascii_white_space;

namespace {

// The first `n` characters (UTF-8 code points) of `text`.
std::string_view first_chars(std::string_view text, size_t n) {
  size_t i = 0;
  for (size_t count = 0; i < text.size() && count < n; ++count) {
    i += common::utf8::decode(text, i).length;
  }
  return text.substr(0, i);
}

// `lines` run together, each followed by one blank, cut and trimmed.
std::string preview_of(std::string_view lines) {
  std::string rest;
  std::istringstream in{std::string(lines)};
  for (std::string line; std::getline(in, line);) rest += line + " ";
  return std::string(trim_ascii_white_space(first_chars(rest, 100)));
}

}  // namespace

std::string message_log_line(std::string_view message, std::string_view self_id) {
  std::string_view text = trim_ascii_white_space(message);
  // A delivery names its sender in the tag; a commune, which names none,
  // comes from the Self.
  if (auto event = common::event_line::split_event_line(text)) {
    auto from = common::event_line::extract_attr_value(event->attrs, "from");
    std::string sender = from ? *from : std::string(self_id);
    return "[MSG] from=" + std::string(first_chars(sender, 40)) + ": \"" +
           preview_of(common::escape::br_to_line_feeds(event->body)) + "\"";
  }
  size_t nl = text.find('\n');
  std::string_view first = text.substr(0, nl);
  std::string preview = nl == std::string_view::npos ? std::string() : preview_of(text.substr(nl + 1));
  return "[MSG] from=" + std::string(first_chars(first, 40)) + ": \"" + preview + "\"";
}

}  // namespace live::wrapper::claude
