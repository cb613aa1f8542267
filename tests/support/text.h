#pragma once

// Text helpers that several test modules share.

#include <string>

#include "common/text.h"

namespace testing_support {

inline const std::string EM_DASH = "\xE2\x80\x94";

// `text` without white space at either end, as git's one-line answers are
// compared.
inline std::string trimmed(std::string_view text) { return std::string(common::text::trim_whitespace(text)); }

}  // namespace testing_support
