#pragma once

// Building an EVENT line, the one shape every delivery takes on a poll's
// standard output and in a psyche's prompt:
//   <EVENT type="TYPE" NAME="VALUE"...>BODY</EVENT>
// Attributes come in the order given, each with one leading blank; values
// never hold a raw double quote or ">", so a reader can walk the opening tag
// attribute by attribute. The body is escaped by the caller for its kind.

#include <string>
#include <string_view>

namespace common::event_line {

// ` NAME="VALUE"` with `value` escaped for an attribute.
std::string attr(std::string_view name, std::string_view value);
// ` NAME="VALUE"` with `value` as it is: only for texts of our own making
// (timestamps) that hold nothing to escape.
std::string raw_attr(std::string_view name, std::string_view value);
// The line of `type` with `attrs` (whole attributes, as `attr` makes them)
// and the escaped `body`.
std::string build(std::string_view type, std::string_view attrs, std::string_view body);

}  // namespace common::event_line
