// What the wrapper adds to each prompt on its own: the Self's alarms still
// to come.

#include <cstdio>

#include "common/time.h"
#include "common/utf8.h"
#include "live/wrapper.h"
#include "vell/new_alarm.h"

namespace live::wrapper {
namespace {

// Whether a code point is written as an escape: controls, format
// characters, combining marks, and code points that are never assigned.
// (Blocks of combining marks and the format characters in use; not a full
// Unicode table.)
bool escaped_code_point(uint32_t c) {
  if (c < 0x20 || (c >= 0x7F && c < 0xA0)) return true;
  if (c == 0xAD || (c >= 0x600 && c <= 0x605) || c == 0x61C || c == 0x6DD || c == 0x70F ||
      c == 0x180E || (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) ||
      (c >= 0x2060 && c <= 0x206F) || c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB) ||
      c == 0xE0001 || (c >= 0xE0020 && c <= 0xE007F)) {
    return true;
  }
  if ((c >= 0x300 && c <= 0x36F) || (c >= 0x483 && c <= 0x489) || (c >= 0x591 && c <= 0x5BD) ||
      (c >= 0x1AB0 && c <= 0x1AFF) || (c >= 0x1DC0 && c <= 0x1DFF) ||
      (c >= 0x20D0 && c <= 0x20FF) || (c >= 0xFE00 && c <= 0xFE0F) ||
      (c >= 0xFE20 && c <= 0xFE2F) || (c >= 0xE0100 && c <= 0xE01EF)) {
    return true;
  }
  if ((c >= 0xD800 && c <= 0xDFFF) || (c >= 0xFDD0 && c <= 0xFDEF) || (c & 0xFFFE) == 0xFFFE ||
      (c >= 0xE000 && c <= 0xF8FF) || c >= 0xF0000) {
    return true;
  }
  return false;
}

}  // namespace

// The message as a quoted literal: backslash escapes for the quote, the
// backslash, tab, CR, LF and NUL, `\u{hex}` for what cannot be shown.
std::string quoted_literal(std::string_view message) {
  std::string out = "\"";
  for (size_t i = 0; i < message.size();) {
    size_t start = i;
    auto [c, length] = common::utf8::decode(message, i);
    i += length;
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      case 0: out += "\\0"; continue;
      default: break;
    }
    if (escaped_code_point(c)) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u{%x}", c);
      out += buf;
    } else {
      out.append(message.substr(start, i - start));
    }
  }
  return out + "\"";
}

std::string compose_passive_context(std::string_view self_id) {
  std::filesystem::path file;
  try {
    file = vell::new_alarm::store_path(self_id);
  } catch (...) {
    return "";  // no pulse folder: nothing to tell
  }
  auto alarms = vell::new_alarm::load_with_mtime(file).entries;
  int64_t now = common::time::now_epoch_secs();
  std::string lines;
  for (const auto& alarm : alarms) {
    if (alarm.epoch <= now) continue;
    lines += "  epoch " + std::to_string(alarm.epoch) + ": " + quoted_literal(alarm.message) + "\n";
  }
  if (lines.empty()) return "";
  return "\n[PASSIVE_CONTEXT kind=\"OUTSTANDING_PULSES\"]\n" + lines +
         "File path: " + file.string() + "\n[/PASSIVE_CONTEXT]\n";
}

}  // namespace live::wrapper
