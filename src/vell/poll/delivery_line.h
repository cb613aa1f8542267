#pragma once

// Deliveries leave a polling perch as EVENT lines on standard output, one
// delivery per line:
//   <EVENT type="msg" from="SENDER">BODY</EVENT>
//   <EVENT type="alarm" target-time="T" current-time="F">TEXT</EVENT>
//   <EVENT type="file_drop" kind="K" path="P" from="SENDER"></EVENT>
// Attribute values are escaped with `common::escape::event_attr_escape` and
// bodies with `event_body_escape`, so a line never holds a raw line feed.
// How a long line is printed is in `vell/poll/chunk.h`.

#include <optional>
#include <string>
#include <string_view>

namespace vell::poll {

// --- Recognising bodies (the escapes are `common::escape`'s).
bool body_skips_event_wrap(std::string_view body);
// No line feed and no carriage return: only such a body may be printed as
// it came, since anything else would let its sender write extra lines.
bool is_single_line(std::string_view body);

struct TimedPulse {
  std::string_view target;
  std::string_view fired;
  std::string_view text;
};
[[nodiscard]]
std::optional<TimedPulse> parse_timed_pulse(std::string_view body);

// --- Lines.

// The line for one delivery to the perch `own_id` from `sender` (empty when
// anonymous); nothing when the delivery is not to be shown.
[[nodiscard]]
std::optional<std::string> assemble_event_line(std::string_view own_id, std::string_view sender,
                                               std::string_view body);
// What a poll prints for one delivered body: a one-line pulse trigger as it
// came, else `assemble_event_line`.
[[nodiscard]]
std::optional<std::string> delivery_line(std::string_view own_id, std::string_view sender,
                                         std::string_view body);

// The file-drop line; a path that is not line safe (`common::escape`) also
// goes as `path_hex="HEX"` after `path`, which then only shows it.
std::string compose_file_drop_event(std::string_view kind, std::string_view path,
                                    std::string_view sender);

}  // namespace vell::poll
