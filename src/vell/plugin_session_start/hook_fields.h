#pragma once

// Reading the hook input's own fields: every step parses the input by itself
// and takes only what it needs, so a bad field ends only the steps that read it.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/utf8.h"
#include "common/env.h"
#include "common/json.h"

namespace vell::plugin_session_start::detail {

// The input as a JSON object; nothing when it is not one (or not UTF-8).
inline std::optional<common::json::Json> parse_hook_input(std::string_view input) {
  if (input.empty() || !common::utf8::is_valid(input)) return std::nullopt;
  auto doc = common::json::parse_strict(input);
  if (!doc || !doc->is_object()) return std::nullopt;
  return std::move(*doc);
}

// A text field: absent (missing or null), its text, or an error for any other
// JSON type.
inline std::expected<std::optional<std::string>, std::monostate> text_field(
    const common::json::Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) return std::unexpected(std::monostate{});
  return it->get<std::string>();
}

}  // namespace vell::plugin_session_start::detail
