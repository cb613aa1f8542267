#pragma once

// Reading the hook input's own fields: every step takes only what it needs
// from the parsed input, so a bad field ends only the steps that read it.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/utf8.h"
#include "common/env.h"
#include "common/json.h"

namespace vell::plugin_session_start::detail {

// The input as a JSON object; nothing when it is not one (or not UTF-8).
// Every step asks for the same input: the last one parsed is kept, so that a
// large input is validated and parsed once per run rather than once a step.
inline std::shared_ptr<const common::json::Json> parse_hook_input(std::string_view input) {
  static std::string last_input;
  static std::shared_ptr<const common::json::Json> last_doc;
  static bool parsed = false;
  if (parsed && input == last_input) return last_doc;
  std::shared_ptr<const common::json::Json> doc;
  if (!input.empty() && common::utf8::is_valid(input)) {
    if (auto parsed_doc = common::json::parse_strict(input); parsed_doc && parsed_doc->is_object()) {
      doc = std::make_shared<const common::json::Json>(std::move(*parsed_doc));
    }
  }
  last_input.assign(input);
  last_doc = doc;
  parsed = true;
  return doc;
}

// A text field: absent (missing or null), its text, or an error for any other
// JSON type.
[[nodiscard]]
inline std::expected<std::optional<std::string>, std::monostate> text_field(
    const common::json::Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) return std::unexpected(std::monostate{});
  return it->get<std::string>();
}

}  // namespace vell::plugin_session_start::detail
