#pragma once

// Outside psyche mode an EVENT line (`vell/poll/delivery_line.h`) longer than
// 400 bytes is printed as numbered parts:
//   <EVENT-PART seq="1/3" id="0a1b2c3d" ATTRS>PIECE</EVENT-PART>
//   <EVENT-PART seq="2/3" id="0a1b2c3d">PIECE</EVENT-PART>
// whose pieces, joined in order, are the escaped body byte for byte.
// A stream listener read through Claude Code's Monitor (a Self's, or one
// started with `--monitor`), which shows the lines of one event up to 3000
// characters and cuts the rest, prints a line longer than MONITOR_LINE_LIMIT as its head, an
// EVENT line of at most 400 bytes, and after it
//   [Cut at the Monitor's size. Read it whole: "$VELL" read-message -- 'ID' ROW]
// naming the spool row that holds the message, kept there delivered.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vell/poll/output.h"

namespace vell::poll {

inline constexpr size_t EVENT_LINE_THRESHOLD = 400;
// Split, such a line takes some 1400 characters: two of them still fit in
// one burst.
inline constexpr size_t MONITOR_LINE_LIMIT = 1200;

std::string chunk_id();
std::vector<std::string> chunk_if_oversized(std::string_view line, size_t limit);
// Writes the line (split unless `psyche_mode`) to standard output, each
// piece followed by a line feed, and flushes. 0, or the errno of the write
// that failed (EPIPE: the reader went away); a line may then be cut.
int emit_event_line(std::string_view line, bool psyche_mode);
// As above, through `out`.
int emit_event_line(std::string_view line, bool psyche_mode, LineOutput& out);

// The lines `emit_event_line` writes for `line`, each with its line feed.
std::string event_line_text(std::string_view line, bool psyche_mode);

// The text a Self's listener prints for `line` of row `row_id` of the spool
// of `perch_id` when the line is longer than MONITOR_LINE_LIMIT: the line's
// head and the line that names the command printing the row whole, each
// with its line feed. A line that is no EVENT line gives that command alone.
std::string cut_for_monitor(std::string_view line, std::string_view perch_id, int64_t row_id);

}  // namespace vell::poll
