// Reading the hook input and its fields.

#include <cstdio>

#include "common/file.h"
#include "common/hook_io.h"
#include "common/utf8.h"

namespace common::hook_io {

std::expected<std::string, std::string> read_hook_input() {
  auto text = file::read_stream(stdin, MAX_HOOK_INPUT_BYTES);
  if (!text) return std::unexpected(file::read_failure_text(text.error(), MAX_HOOK_INPUT_BYTES));
  if (!utf8::is_valid(*text)) return std::unexpected(std::string("not UTF-8 text"));
  return std::move(*text);
}

InputObject parse_input_object(std::string_view input) {
  if (input.empty() || !utf8::is_valid(input)) return std::nullopt;
  auto doc = json::parse_strict(input);
  if (!doc || !doc->is_object()) return std::nullopt;
  return std::move(*doc);
}

std::expected<std::optional<std::string>, std::monostate> text_field(const json::Json& obj,
                                                                     const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) return std::unexpected(std::monostate{});
  return it->get<std::string>();
}

}  // namespace common::hook_io
