// Previewing a message for the wrapper log.

#include <sstream>

#include "common/text.h"
#include "common/utf8.h"
#include "live/wrapper/claude.h"

namespace live::wrapper::claude {
using common::text::trim_whitespace;

namespace {

// The first `n` characters (UTF-8 code points) of `text`.
std::string_view first_chars(std::string_view text, size_t n) {
  size_t i = 0;
  for (size_t count = 0; i < text.size() && count < n; ++count) {
    i += common::utf8::decode(text, i).length;
  }
  return text.substr(0, i);
}

}  // namespace

std::string message_log_line(std::string_view message) {
  std::string_view text = trim_whitespace(message);
  size_t nl = text.find('\n');
  std::string_view first = text.substr(0, nl);
  std::string rest;
  if (nl != std::string_view::npos) {
    std::istringstream lines{std::string(text.substr(nl + 1))};
    for (std::string line; std::getline(lines, line);) rest += line + " ";
  }
  std::string preview(trim_whitespace(first_chars(rest, 100)));
  return "[MSG] from=" + std::string(first_chars(first, 40)) + ": \"" + preview + "\"";
}

}  // namespace live::wrapper::claude
