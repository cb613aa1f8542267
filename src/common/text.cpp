#include "common/text.h"

#include <limits>

namespace common::text {

std::string_view trim_ascii_white_space(std::string_view text) {
  constexpr std::string_view ws = " \t\n\r\v\f";
  auto first = text.find_first_not_of(ws);
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(ws);
  return text.substr(first, last - first + 1);
}

std::expected<uint64_t, DecimalError> parse_u64(std::string_view text) {
  if (text.empty()) return std::unexpected(DecimalError::NotDigits);
  constexpr uint64_t max = std::numeric_limits<uint64_t>::max();
  uint64_t value = 0;
  bool too_large = false;
  for (char c : text) {
    if (c < '0' || c > '9') return std::unexpected(DecimalError::NotDigits);
    auto digit = static_cast<uint64_t>(c - '0');
    if (value > (max - digit) / 10) {
      too_large = true;
    } else {
      value = value * 10 + digit;
    }
  }
  if (too_large) return std::unexpected(DecimalError::TooLarge);
  return value;
}

}  // namespace common::text
