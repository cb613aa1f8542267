/*
 * Builds and raises the fatal error, keeping its text apart from the joined message that what()
 * returns.
 */
#include "common/fatal.h"

namespace common {

FatalError::FatalError(std::string_view text, std::string_view cause)
    : std::runtime_error(std::string(text) + ": " + std::string(cause)), text_(text) {}

void fatal(std::string_view text, std::string_view cause) { throw FatalError(text, cause); }

}  // namespace common
