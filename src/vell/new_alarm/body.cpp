#include <cstdio>

#include "common/file.h"
#include "common/protocol.h"
#include "common/utf8.h"
#include "vell/new_alarm.h"

namespace vell::new_alarm {
namespace {

constexpr std::string_view PREFIX = "NEW-ALARM-INVALID: ";
constexpr std::string_view NOT_UTF8 = "stream did not contain valid UTF-8";

bool is_blank(std::string_view s) {
  return s.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos;
}

void trim_trailing_line_breaks(std::string& s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
}

// As much as a message may hold anywhere: what one frame carries.
constexpr size_t MAX_BODY_BYTES = common::protocol::MAX_FRAME_BYTES;

// The read's text, or why it cannot be the body.
std::expected<std::string, std::string> as_body(std::expected<std::string, std::error_code> read) {
  if (!read && read.error() == std::errc::file_too_large) {
    return std::unexpected(common::file::read_failure_text(read.error(), MAX_BODY_BYTES));
  }
  if (!read) return std::unexpected(read.error().message());
  if (!common::utf8::is_valid(*read)) return std::unexpected(std::string(NOT_UTF8));
  return std::move(*read);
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
    auto text = as_body(common::file::read_named_input(*message_file, MAX_BODY_BYTES));
    if (!text) {
      return std::unexpected(std::string(PREFIX) + "cannot read message file " + shown + ": " +
                             text.error());
    }
    trim_trailing_line_breaks(*text);
    if (text->empty()) {
      return std::unexpected(std::string(PREFIX) + "message file " + shown + " is empty");
    }
    return *text;
  }

  auto text = as_body(common::file::read_stream(stdin, MAX_BODY_BYTES));
  if (!text) return std::unexpected(std::string(PREFIX) + "stdin read failed: " + text.error());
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
    std::string lowered(after);
    for (char& c : lowered) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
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
