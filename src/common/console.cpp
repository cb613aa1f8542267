#include "common/console.h"

#include <cstdio>
#include <string>

namespace common::console {
namespace {

void emit(std::string_view colour, std::string_view symbol, std::string_view text) {
  std::string line;
  line.append(colour).append(symbol).append(" ").append(text).append("\x1b[0m\n");
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

void eprint_status_line(std::string_view symbol, std::string_view text) {
  emit("\x1b[36m", symbol, text);
}

void eprint_warning(std::string_view text) { emit("\x1b[31m", "\xE2\x9A\xA0", text); }

}  // namespace common::console
