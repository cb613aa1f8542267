#pragma once

// Building and reading an EVENT line, the one shape every delivery takes on
// a poll's standard output and in a psyche's prompt:
//   <EVENT type="TYPE" NAME="VALUE"...>BODY</EVENT>
// Attributes come in the order given, each with one leading blank; values
// never hold a raw double quote or ">", so a reader can walk the opening tag
// attribute by attribute. The body is escaped by the caller for its kind.

#include <cstddef>
#include <optional>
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

// --- Reading. Values come back unescaped; a reader that finds nothing to
// trust answers nothing rather than a guess.

// A whole line `<EVENT ATTRS>BODY</EVENT>`: the tag's name (up to its first
// blank) must be EVENT and the line must end with the closing tag; `attrs`
// has the blanks around it trimmed. The body runs from the opening tag's
// first ">" to the last closing tag.
struct EventLineParts {
  std::string_view name;
  std::string_view attrs;
  std::string_view body;
};
[[nodiscard]]
std::optional<EventLineParts> split_event_line(std::string_view line);

// Whether `text` opens with `<EVENT ` and ends with `</EVENT>`: the loose
// test of a delivery that passes on as its writer built it, with no walk of
// its tag.
bool body_is_typed_event_envelope(std::string_view text);

// The attributes of the opening tag at `at` in `text` (an `<EVENT ` in the
// letter case the caller accepted): what follows those seven characters up
// to the tag's first ">". Nothing when the tag never closes.
[[nodiscard]]
std::optional<std::string_view> opening_attrs(std::string_view text, size_t at);

// Where in `text` the first opening tag of an event of `type` begins: an
// `<EVENT ` whose first attribute is `type="TYPE"`, tag, attribute name and
// value in any letter case (`type` is given in lower case), anywhere in
// `text` (inside another event's body too, when that body passed on as its
// writer built it) and whatever follows. How a control envelope is told
// from prose: a body that was escaped never holds a tag.
[[nodiscard]]
std::optional<size_t> find_event_of_type(std::string_view text, std::string_view type);

// The unescaped value of the attribute named exactly `name` in `attrs`,
// walked attribute by attribute (blanks between, each NAME="VALUE"). Nothing
// when it is missing or empty, or when a malformed attribute comes first.
[[nodiscard]]
std::optional<std::string> extract_attr_value(std::string_view attrs, std::string_view name);

// The `from` of the first `<EVENT ` opening tag in `text`, text before it
// allowed and no closing tag needed: whom an answer to it goes to.
[[nodiscard]]
std::optional<std::string> parse_event_from_attr(std::string_view text);

}  // namespace common::event_line
