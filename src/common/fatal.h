#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace common {

// A failure the process cannot carry on from (an uncreatable home or store
// folder, a clock before 1970). It is the one failure raised rather than
// returned: it unwinds to `main`, which prints it as "TEXT: CAUSE" and exits
// with status 1, unless a path that must never end (a fire-and-forget send,
// an alarm firing) catches it.
class FatalError : public std::runtime_error {
 public:
  FatalError(std::string_view text, std::string_view cause);
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

[[noreturn]] void fatal(std::string_view text, std::string_view cause);

}  // namespace common
