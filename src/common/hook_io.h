#pragma once

// Claude Code's hook input and output, the same for every hook command and
// for session start (`plugin-session-start`, `session-resume`).
//
// Input: one JSON object on standard input, written by Claude Code. It is
// read whole, once, by `read_hook_input` and parsed once, by
// `parse_input_object`; each step then reads its own fields (`text_field`).
//
// Output: at most one line per hook run, exactly
//   {"hookSpecificOutput":{"hookEventName":EVENT,"additionalContext":TEXT}}\n
// with the keys in this order. Anything else on standard output turns the
// whole output into plain text for the model, so several blocks of one run
// are joined into one `additionalContext` rather than printed as lines.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "common/json.h"

namespace common::hook_io {

// The most of its input a hook reads. Claude Code's inputs stay far below:
// the largest are a tool call's input, which the model writes within one
// answer (tens of thousands of tokens, well under 1 MiB even escaped), and
// a prompt, which must fit the model's context. The bound keeps every hook
// call small and quick, on every prompt and tool call, whatever feeds it.
inline constexpr size_t MAX_HOOK_INPUT_BYTES = size_t{4} << 20;

// The one reader of hook input: standard input read to its end (waiting on
// a non-blocking one). Input that cannot be read, is longer than
// MAX_HOOK_INPUT_BYTES (an endless stream stops there) or is not UTF-8 is
// an error, saying which, and every hook takes it as no input: it prints
// nothing, or what it prints without one, and exits 0. Pending messages
// then wait for the next hook.
[[nodiscard]]
std::expected<std::string, std::string> read_hook_input();

// The input as a JSON object; nothing when it is not one (or not UTF-8).
using InputObject = std::optional<json::Json>;
[[nodiscard]]
InputObject parse_input_object(std::string_view input);
// A text field: absent (missing or null), its text, or an error for any other
// JSON type.
[[nodiscard]]
std::expected<std::optional<std::string>, std::monostate> text_field(const json::Json& obj,
                                                                     const char* key);

// The hook output line for `event_name` carrying `context`, line feed
// included. Text that is not UTF-8 is replaced character by character, so
// the line always serialises.
[[nodiscard]]
std::string hook_output_line(std::string_view event_name, std::string_view context);
// Writes `hook_output_line` to standard output and flushes it; the error of
// a write or flush that failed.
[[nodiscard]]
std::expected<void, std::error_code> print_hook_output(std::string_view event_name,
                                                       std::string_view context);

}  // namespace common::hook_io
