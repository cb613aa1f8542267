#pragma once

// Plain text pieces: the ASCII white-space trim and lower-casing, and the
// unsigned decimal numbers and X.Y.Z versions written in files, arguments
// and environment values. Every reader of such a number or version asks
// here; a caller that takes fewer (a length bound, a smaller range) says so
// where it calls.

#include <array>
#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace common::text {

// `text` without ASCII white space (blank, tab, line feed, carriage return,
// vertical tab, form feed) at either end; for the Unicode white space, see
// `utf8::trim_unicode_white_space`.
std::string_view trim_ascii_white_space(std::string_view text);

// `text` with its ASCII letters lowered and every other byte kept, so that
// positions in it are positions in `text`: the one case folding of markers,
// tags and messages, which never depends on the locale.
std::string ascii_lower(std::string_view text);

enum class DecimalError {
  NotDigits,  // empty, or a byte that is no ASCII digit
  TooLarge,   // digits only, but above 2^64 - 1
};

// `text` as an unsigned decimal: one or more ASCII digits and nothing else
// (no sign, blank, base prefix or fraction); leading zeros are allowed.
// NotDigits wins over TooLarge.
[[nodiscard]]
std::expected<uint64_t, DecimalError> parse_u64(std::string_view text);

// An X.Y.Z version: its three numbers, in order, so that versions compare
// as arrays do.
using Version = std::array<uint32_t, 3>;

// Whether `text` is a plain version: exactly three runs of ASCII digits
// joined by dots ("1.10.10", "0.0.0"), however long each run.
bool is_plain_version(std::string_view text);

// The numbers of a plain version; nothing when `text` is none or one of its
// numbers exceeds 32 bits.
[[nodiscard]]
std::optional<Version> parse_version(std::string_view text);

// A plugin build's version: X.Y.Z, then "+" and the build's stamp (digits,
// the time it was assembled), which Claude Code writes as "-" in the name of
// the build's folder. An X.Y.Z without a stamp comes before every stamped
// build of it, and stamps order the builds of one X.Y.Z.
struct BuildVersion {
  Version release{};
  uint64_t build = 0;
  bool operator==(const BuildVersion&) const = default;
  // Written out: libc++ 16 gives std::array no three-way comparison.
  friend std::strong_ordering operator<=>(const BuildVersion& a, const BuildVersion& b) {
    for (size_t i = 0; i < a.release.size(); ++i) {
      if (a.release[i] != b.release[i]) return a.release[i] <=> b.release[i];
    }
    return a.build <=> b.build;
  }
};
// The version of a build or of its folder ("1.11.0", "1.11.0+20261218010203",
// "1.11.0-20261218010203"); nothing for any other text.
[[nodiscard]]
std::optional<BuildVersion> parse_build_version(std::string_view text);

}  // namespace common::text
