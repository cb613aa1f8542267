#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace common::json {

using Json = nlohmann::ordered_json;

// The deepest nesting of objects and arrays that a reader takes. Writing,
// copying or comparing a document recurses once per level, so a deeper text
// (a hostile record 200,000 objects deep) is refused as unreadable rather
// than left to overflow the stack later.
inline constexpr int MAX_NESTING = 64;

// Parses one JSON document strictly: nothing but white space may follow it,
// a key that occurs twice in one object is an error, and so is nesting
// deeper than `MAX_NESTING`. Never throws; the error is the reader's message.
[[nodiscard]]
std::expected<Json, std::string> parse_strict(std::string_view text);
// The same, but a key that occurs twice keeps its last value, for the files
// that were always read so.
[[nodiscard]]
std::expected<Json, std::string> parse_lenient(std::string_view text);

// Whether every number in the JSON `text` is written as the writer would
// write it back. The reader keeps a whole number past 64 bits, or one such
// as "1e5" or "1.50", only as a double, which would come back as other text
// (123456789012345678901234567890 as 1.2345678901234568e+29): a file that
// holds such a number is not to be rewritten. False for text that does not
// parse.
bool numbers_keep_their_text(std::string_view text);

// Compact text (no white space, no final line feed). Invalid UTF-8 in a
// string is replaced rather than raised.
std::string dump_compact(const Json& value);
// Text indented by two spaces, for the files people read too, with no final
// line feed. Invalid UTF-8 in a string is replaced rather than raised.
std::string dump_indented(const Json& value);
// The same for a file that is not to be written with a character replaced:
// invalid UTF-8 in a string is an error, the writer's message.
[[nodiscard]]
std::expected<std::string, std::string> dump_indented_exact(const Json& value);

// Field readers for typed records: a message naming the field on mismatch.
[[nodiscard]]
std::expected<std::string, std::string> required_string(const Json& obj, const char* key);
[[nodiscard]]
std::expected<std::optional<std::string>, std::string> optional_string(const Json& obj,
                                                                       const char* key);
[[nodiscard]]
std::expected<std::optional<uint32_t>, std::string> optional_u32(const Json& obj,
                                                                 const char* key);

// True when `v` is a whole JSON number from 0 to 4294967295.
bool is_u32(const Json& v);

}  // namespace common::json
