#include "common/escape.h"

#include <cstdio>
#include <utility>

namespace common::escape {
namespace {

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    pos += to.size();
  }
}

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }

}  // namespace

std::string xml_escape(std::string_view text) {
  std::string out(text);
  replace_all(out, "&", "&amp;");
  replace_all(out, "<", "&lt;");
  replace_all(out, ">", "&gt;");
  return out;
}

std::string event_attr_escape(std::string_view text) {
  std::string out = xml_escape(text);
  replace_all(out, "\"", "&quot;");
  return out;
}

std::string event_body_escape(std::string_view text) {
  std::string out = event_attr_escape(text);
  replace_all(out, "\n", "<br>");
  return out;
}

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

std::string event_attr_escape_controls(std::string_view text) {
  std::string out;
  for (char ch : event_attr_escape(text)) {
    auto c = static_cast<unsigned char>(ch);
    if (is_control(c)) {
      char ref[8];
      std::snprintf(ref, sizeof ref, "&#x%02X;", c);
      out += ref;
    } else {
      out += ch;
    }
  }
  return out;
}

}  // namespace common::escape
