#pragma once

#include <string>
#include <string_view>

namespace common::console {

// One cyan status line on standard error: ESC[36m SYMBOL TEXT ESC[0m.
void eprint_status_line(std::string_view symbol, std::string_view text);
// One red warning line on standard error: ESC[31m ⚠ TEXT ESC[0m.
void eprint_warning(std::string_view text);

// `text` made safe to print inside one line: control characters (line feeds
// among them) become \n, \r, \t or \xNN, and so does every byte above
// 0x7f of a text that is not valid UTF-8.
std::string one_line(std::string_view text);

}  // namespace common::console
