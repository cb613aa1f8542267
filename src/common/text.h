#pragma once

// Plain text pieces: the ASCII white-space trim, and the unsigned decimal
// numbers written in files, arguments and environment values. Every reader
// of such a number asks here; a caller that takes fewer (a length bound, a
// smaller range) says so where it calls.

#include <cstdint>
#include <expected>
#include <string_view>

namespace common::text {

// `text` without ASCII white space (blank, tab, line feed, carriage return,
// vertical tab, form feed) at either end; for the Unicode white space, see
// `utf8::trim_unicode_white_space`.
std::string_view trim_ascii_white_space(std::string_view text);

enum class DecimalError {
  NotDigits,  // empty, or a byte that is no ASCII digit
  TooLarge,   // digits only, but above 2^64 - 1
};

// `text` as an unsigned decimal: one or more ASCII digits and nothing else
// (no sign, blank, base prefix or fraction); leading zeros are allowed.
// NotDigits wins over TooLarge.
[[nodiscard]]
std::expected<uint64_t, DecimalError> parse_u64(std::string_view text);

}  // namespace common::text
