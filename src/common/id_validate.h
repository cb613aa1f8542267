#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace common::id_validate {

// The rejected id, for the caller to word its own refusal around.
struct InvalidId {
  std::string id;
};

constexpr size_t MAX_ID_LEN = 64;

// A perch or agent id is 1 to 64 characters from ASCII letters, digits, "-"
// and "_": it becomes a single path component, a registry key and a git
// branch suffix, so separators, dots, quotes and control characters never pass.
[[nodiscard]]
std::expected<void, InvalidId> validate_id(std::string_view id);

// Whether `text` has the shape of a session uuid (Claude Code's session
// ids, a psyche's sessions): 36 bytes, "-" at 8, 13, 18 and 23 and ASCII hex
// digits in either case elsewhere, no value excluded. Nothing else may reach
// a command line or a path as a session id.
bool is_uuid_shape(std::string_view text);

// The one refusal of an id, for every command: "INVALID_ID: " and the value,
// kept on one line (no line feed).
std::string invalid_id_line(std::string_view value);

}  // namespace common::id_validate
