#pragma once

// Text helpers that several test modules share.

#include <string>

#include "common/text.h"

namespace testing_support {

inline const std::string EM_DASH = "\xE2\x80\x94";

// `text` without white space at either end, as git's one-line answers are
// compared.
inline std::string trimmed(std::string_view text) {
  return std::string(common::text::trim_ascii_white_space(text));
}

// `s` without the line ends at its end (a sha as `git rev-parse` prints it).
inline std::string without_line_ends(std::string s) {
  while (s.ends_with('\n')) s.pop_back();
  return s;
}

}  // namespace testing_support
