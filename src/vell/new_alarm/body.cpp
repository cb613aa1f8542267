#include <cstdio>

#include "common/delivery.h"
#include "common/text.h"
#include "vell/new_alarm.h"

namespace vell::new_alarm {
namespace {

constexpr std::string_view PREFIX = "NEW-ALARM-INVALID: ";

bool is_blank(std::string_view s) {
  return s.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos;
}

void trim_trailing_line_breaks(std::string& s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
}

}  // namespace

TextResult resolve_body(const std::vector<std::string>& words,
                        const std::optional<std::filesystem::path>& message_file) {
  std::string joined;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i > 0) joined += ' ';
    joined += words[i];
  }
  if (!is_blank(joined)) return joined;

  if (message_file) {
    std::string shown = message_file->string();
    // The user names this file, and may name a pipe (`<(...)`, /dev/stdin):
    // it is read as `cat` would, not held to a record's regular-file rule.
    auto text = common::delivery::read_message_file(*message_file);
    if (!text) {
      return std::unexpected(std::string(PREFIX) + "cannot read message file " + shown + ": " +
                             text.error().why);
    }
    trim_trailing_line_breaks(*text);
    if (text->empty()) {
      return std::unexpected(std::string(PREFIX) + "message file " + shown + " is empty");
    }
    return *text;
  }

  auto text = common::delivery::read_message_stream(stdin);
  if (!text) {
    return std::unexpected(std::string(PREFIX) + "stdin read failed: " + text.error().why);
  }
  trim_trailing_line_breaks(*text);
  if (text->empty()) {
    return std::unexpected(std::string(PREFIX) +
                           "no message body. Provide positional args, --message-file <path>, "
                           "or pipe on stdin.");
  }
  return *text;
}

bool is_msys_mangled(std::string_view s) {
  size_t lead = s.find_first_not_of(" \t\n\r\f\v");
  s = lead == std::string_view::npos ? std::string_view{} : s.substr(lead);
  auto is_letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (s.size() > 2 && is_letter(s[0]) && s[1] == ':' && s[2] == '/') {
    std::string_view after = s.substr(3);
    if (after.starts_with("Program Files/Git/")) return true;
    std::string lowered = common::text::ascii_lower(after);
    for (const char* marker : {"gsd-", "/zek:", "/claude"}) {
      if (lowered.find(marker) != std::string::npos) return true;
    }
  }
  for (const char* root : {"/usr/", "/mingw64/", "/mingw32/", "/c/", "/d/"}) {
    if (s.starts_with(root)) return true;
  }
  return false;
}

}  // namespace vell::new_alarm
