#pragma once

#include <string_view>

namespace common::text {

// `text` without ASCII white space (blank, tab, line feed, carriage return,
// vertical tab, form feed) at either end; for the Unicode white space, see
// `utf8::trim_unicode_white_space`.
std::string_view trim_ascii_white_space(std::string_view text);

}  // namespace common::text
