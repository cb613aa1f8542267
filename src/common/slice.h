#pragma once

// A long output in slices the model reads whole. Claude Code's Bash tool
// shows the model an output of some 30,000 characters or more only as a
// 2 KB preview and the path of a file (measured: 28,994 bytes came whole,
// 30,989 did not), so a command the model reads prints at most
// OUTPUT_SLICE_BYTES of it at a time and names the command for the rest:
//   SLICE\n
//   [Bytes 0 to 24000 of 205012 shown. Read on: COMMAND]\n
// A slice never splits a character; the last has no such line (and ends as
// the command's whole output would).

#include <cstddef>
#include <string>
#include <string_view>

namespace common::slice {

// Under the Bash tool's limit with room for the line that follows, whose
// command names an id of at most 64 bytes.
inline constexpr size_t OUTPUT_SLICE_BYTES = 24000;

// A hook's additionalContext has a lower limit: Claude Code shows it whole up
// to 10,000 characters of the decoded text (UTF-16 units, whatever escapes
// its JSON line needs: 9,000 double quotes came whole, 10,001 letters or em
// dashes as a 2 KB preview and a file path). A hook's context keeps to this
// many UTF-8 bytes, never fewer than those units, leaving room for what a
// later client may add to its count.
inline constexpr size_t HOOK_CONTEXT_BYTES = 9500;

struct Slice {
  std::string_view text;
  size_t from = 0;   // where `text` starts in the whole
  size_t end = 0;    // where it ends: where the next slice starts
  size_t total = 0;  // the whole's size
  bool more() const { return end < total; }
};

// The slice of `whole` that starts at `from`, moved back to the start of the
// character it falls in, of at most `most` bytes; `from` is at most the
// whole's size.
Slice slice_at(std::string_view whole, size_t from, size_t most = OUTPUT_SLICE_BYTES);

// "[Bytes FROM to END of TOTAL shown. Read on: COMMAND]", no line feed.
std::string read_on_line(const Slice& slice, std::string_view command);

}  // namespace common::slice
