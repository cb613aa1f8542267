/*
 * Trims and lowers ASCII text and reads unsigned decimals and dotted versions from it. parse_u64
 * is the one digit check: version_parts splits a text at its dots and tests each run with it,
 * parse_version reads those runs again for their values, and parse_build_version hands its front
 * part to parse_version. The runs are views into the caller's text, so that text must outlive
 * them.
 */
#include "common/text.h"

#include <limits>

namespace common::text {
namespace {

// The three digit runs of a plain version.
std::optional<std::array<std::string_view, 3>> version_parts(std::string_view text) {
  std::array<std::string_view, 3> parts;
  for (size_t i = 0; i < parts.size(); ++i) {
    bool last = i + 1 == parts.size();
    size_t dot = last ? text.size() : text.find('.');
    if (dot == std::string_view::npos) return std::nullopt;
    parts[i] = text.substr(0, dot);
    // A run too long for a number is a plain version all the same.
    if (auto n = parse_u64(parts[i]); !n && n.error() == DecimalError::NotDigits) {
      return std::nullopt;
    }
    if (!last) text.remove_prefix(dot + 1);
  }
  return parts;
}

}  // namespace

std::string_view trim_ascii_white_space(std::string_view text) {
  constexpr std::string_view ws = " \t\n\r\v\f";
  auto first = text.find_first_not_of(ws);
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(ws);
  return text.substr(first, last - first + 1);
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::expected<uint64_t, DecimalError> parse_u64(std::string_view text) {
  if (text.empty()) return std::unexpected(DecimalError::NotDigits);
  constexpr uint64_t max = std::numeric_limits<uint64_t>::max();
  uint64_t value = 0;
  bool too_large = false;
  for (char c : text) {
    if (c < '0' || c > '9') return std::unexpected(DecimalError::NotDigits);
    auto digit = static_cast<uint64_t>(c - '0');
    // Tests value * 10 + digit > max without overflowing: at 1844674407370955161 a 5 still fits, a
    // 6 does not. The loop runs on after that, since a later non-digit must still give NotDigits.
    if (value > (max - digit) / 10) {
      too_large = true;
    } else {
      value = value * 10 + digit;
    }
  }
  if (too_large) return std::unexpected(DecimalError::TooLarge);
  return value;
}

bool is_plain_version(std::string_view text) { return version_parts(text).has_value(); }

std::optional<Version> parse_version(std::string_view text) {
  auto parts = version_parts(text);
  if (!parts) return std::nullopt;
  Version v{};
  for (size_t i = 0; i < v.size(); ++i) {
    auto n = parse_u64((*parts)[i]);
    if (!n || *n > std::numeric_limits<uint32_t>::max()) return std::nullopt;
    v[i] = static_cast<uint32_t>(*n);
  }
  return v;
}

std::optional<BuildVersion> parse_build_version(std::string_view text) {
  // Without a mark, substr(0, npos) is the whole text. "1.2.3+" fails at the stamp, as an empty
  // run is no number.
  size_t mark = text.find_first_of("+-");
  auto release = parse_version(text.substr(0, mark));
  if (!release) return std::nullopt;
  if (mark == std::string_view::npos) return BuildVersion{*release, 0};
  auto build = parse_u64(text.substr(mark + 1));
  if (!build) return std::nullopt;
  return BuildVersion{*release, *build};
}

}  // namespace common::text
