#pragma once

#include <expected>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace common {

// A failure the process cannot carry on from (an uncreatable home or store
// folder, a clock before 1970). It is the one failure raised rather than
// returned: it unwinds to `main`, which prints it as "TEXT: CAUSE" and exits
// with status 1, unless a path that must never end (an alarm firing) catches
// it. A delivery takes it as a value instead (`vellary_dir_or_failure`).
class FatalError : public std::runtime_error {
 public:
  FatalError(std::string_view text, std::string_view cause);
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

[[noreturn]] void fatal(std::string_view text, std::string_view cause);

// The value made, or its failure raised: the form for callers that end on
// it, over one that returns it.
template <typename T>
T value_or_raise(std::expected<T, FatalError> made) {
  if (!made) throw std::move(made.error());
  return std::move(*made);
}

}  // namespace common
