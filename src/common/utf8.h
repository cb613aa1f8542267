#pragma once

// UTF-8 checks and cuts. Every text that leaves or enters the tool (records,
// frames, EVENT lines, environment values) is UTF-8; these are the only
// places that look at its bytes.

#include <cstddef>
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

}  // namespace common::utf8
