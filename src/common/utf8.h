#pragma once

// UTF-8 checks and cuts. Every text that leaves or enters the tool (records,
// frames, EVENT lines, environment values) is UTF-8; these are the only
// places that look at its bytes.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace common::utf8 {

// True when `text` is well-formed UTF-8 (no overlongs, no surrogates, nothing
// above U+10FFFF).
bool is_valid(std::string_view text);

// `text` with every invalid sequence replaced by U+FFFD.
std::string lossy(std::string_view text);

// Whether a cut before byte `pos` leaves whole characters on both sides:
// true at the end and before any byte that is not a continuation byte.
bool is_boundary(std::string_view text, size_t pos);

// The length of the longest prefix of `text` of at most `cap` bytes that does
// not split a character.
size_t floor_boundary(std::string_view text, size_t cap);

// One character: its code point and how many bytes it takes.
struct CodePoint {
  uint32_t value;
  size_t length;
};

// The character that starts at `text[pos]` (`pos` < size). A byte that starts
// no well-formed sequence decodes as U+FFFD, one byte long, so that a walk
// over any text moves on and ends.
CodePoint decode(std::string_view text, size_t pos);

// Whether `cp` is Unicode white space (the ASCII controls tab to carriage
// return, space, NEL, no-break spaces and the separators).
bool is_white_space(uint32_t cp);

// `text` without the Unicode white space at its end, or at both ends. A
// malformed sequence is not white space. (`text::trim_ascii_white_space`
// trims the six ASCII blanks only.)
std::string_view trim_unicode_white_space_end(std::string_view text);
std::string_view trim_unicode_white_space(std::string_view text);

}  // namespace common::utf8
