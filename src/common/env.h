#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace common::env {

// The value of environment variable `name`, or nothing when it is unset or
// its value is not valid UTF-8 (such a value counts as unset everywhere).
[[nodiscard]]
std::optional<std::string> get(const char* name);

// The value when it is set, valid UTF-8 and not empty.
[[nodiscard]]
std::optional<std::string> get_non_empty(const char* name);

// A folder's name from variable `name` as it stands, any bytes: a path is
// bytes, so a HOME that is not UTF-8 is still the user's home. Nothing when
// unset or empty.
[[nodiscard]]
std::optional<std::filesystem::path> get_path(const char* name);

}  // namespace common::env
