#pragma once

// A message shown cut, where a reader's room ends (the Monitor's line, the
// hooks' block): the head of its escaped text, cut by one rule, and the line
// that names the command printing it whole from its spool row:
//   [Cut at the Monitor's size. Read it whole: "$VELL" read-message -- 'ID' ROW]
// The id is quoted and after "--", so that the shell and the parser take it
// as the one word it is.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace common::cut {

// The longest prefix of `escaped` (a text escaped by `common::escape`) of at
// most `room` bytes that ends neither inside a character nor inside an
// entity or a "<br>".
std::string_view escaped_head(std::string_view escaped, size_t room);

// "[Cut at the WHOSE size. Read it whole: \"$VELL\" read-message -- 'ID' ROW]"
// for row `row_id` of the spool of `perch_id`, no line feed; `whose` names
// the room that was too small ("Monitor's", "block's").
std::string read_whole_line(std::string_view whose, std::string_view perch_id, int64_t row_id);

}  // namespace common::cut
