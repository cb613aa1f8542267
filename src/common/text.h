#pragma once

#include <string_view>

namespace common::text {

// `text` without white space (blank, tab, line feed, carriage return,
// vertical tab, form feed) at either end.
std::string_view trim_whitespace(std::string_view text);

}  // namespace common::text
