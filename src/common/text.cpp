#include "common/text.h"

namespace common::text {

std::string_view trim_ascii_white_space(std::string_view text) {
  constexpr std::string_view ws = " \t\n\r\v\f";
  auto first = text.find_first_not_of(ws);
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(ws);
  return text.substr(first, last - first + 1);
}

}  // namespace common::text
