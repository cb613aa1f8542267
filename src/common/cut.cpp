/*
 * Shortens escaped text at a clean boundary and words the pointer to the whole message.
 */
#include "common/cut.h"

#include <algorithm>

#include "common/utf8.h"

namespace common::cut {

std::string_view escaped_head(std::string_view escaped, size_t room) {
  size_t cut = utf8::floor_boundary(escaped, std::min(room, escaped.size()));
  // Keeps cut - 1 below from wrapping.
  if (cut == 0) return {};
  // "&amp;" and its kin, and "<br>", are whole or gone.
  size_t open = escaped.find_last_of("&<", cut - 1);
  // No closer before the cut means a split: "a&amp;b" with room 4 falls back to 1, leaving "a".
  if (open != std::string_view::npos && escaped.find_first_of(";>", open) >= cut) cut = open;
  return escaped.substr(0, cut);
}

std::string read_whole_line(std::string_view whose, std::string_view perch_id, int64_t row_id) {
  return "[Cut at the " + std::string(whose) + " size. Read it whole: \"$VELL\" read-message -- '" +
         std::string(perch_id) + "' " + std::to_string(row_id) + "]";
}

}  // namespace common::cut
