#include "common/hook_output.h"
#include "vell/poll.h"

namespace vell::poll {

std::string event_attr_escape(std::string_view text) {
  return common::hook_output::xml_attr_escape(text);
}

std::string event_body_escape(std::string_view text) {
  std::string escaped = event_attr_escape(text);
  std::string out;
  out.reserve(escaped.size());
  for (char c : escaped) {
    if (c == '\n') {
      out += "<br>";
    } else {
      out += c;
    }
  }
  return out;
}

// The reverse of `event_attr_escape`; "&amp;" is undone last, so entity
// text that was escaped once comes back as entity text.
std::string event_attr_unescape(std::string_view text) {
  static constexpr std::pair<std::string_view, char> ENTITIES[] = {
      {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&amp;", '&'}};
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    bool matched = false;
    for (const auto& [entity, c] : ENTITIES) {
      if (text.substr(i).starts_with(entity)) {
        out += c;
        i += entity.size();
        matched = true;
        break;
      }
    }
    if (!matched) out += text[i++];
  }
  return out;
}

bool body_is_typed_event_envelope(std::string_view body) {
  return body.starts_with("<EVENT ") && body.ends_with("</EVENT>");
}

bool body_skips_event_wrap(std::string_view body) { return body.starts_with("PULSE_TRIGGER"); }

bool is_single_line(std::string_view body) {
  return body.find_first_of("\n\r") == std::string_view::npos;
}

}  // namespace vell::poll
