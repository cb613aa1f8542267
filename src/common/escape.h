#pragma once

// The XML-like escapes of the texts the tool prints for a model or a reader
// to parse: EVENT lines, the hook message block and stamp attributes. The
// ampersand is escaped as any other character and unescaped last, so entity
// text that was escaped once comes back as entity text. Every escape is one
// pass, linear in the text.

#include <optional>
#include <string>
#include <string_view>

namespace common::escape {

// "&", "<" and ">" escaped, in that order; quotes and line feeds untouched.
std::string xml_escape(std::string_view text);

// `xml_escape` plus the double quote, for a value between double quotes.
std::string event_attr_escape(std::string_view text);

// `event_attr_escape`, then every line feed as "<br>" (carriage returns stay),
// so that a body stays on its line.
std::string event_body_escape(std::string_view text);

// `event_body_escape` with a carriage return too as "<br>" (CR LF as one), for
// a body that must stay one line whatever line ends its writer used.
std::string event_body_escape_all_breaks(std::string_view text);

// The reverse of `event_attr_escape`; "<br>" is left as it is.
std::string event_attr_unescape(std::string_view text);

// The one line-break rule of a body, on its own: every CR LF, lone carriage
// return and line feed of `text` as one "<br>", nothing else escaped (the
// rule `event_body_escape_all_breaks` applies after its entities).
std::string line_breaks_to_br(std::string_view text);
// Its reverse: every "<br>" of `text` as a line feed, nothing else changed.
std::string br_to_line_feeds(std::string_view text);

// `event_attr_escape`, and every control character as a numeric reference
// ("&#x0A;"), so that a value from a folder or machine name cannot end the
// line it stands in.
std::string event_attr_escape_controls(std::string_view text);

// Whether a line can carry `text` byte for byte: well-formed UTF-8 (a reader
// replaces anything else) without control characters (a line feed would end
// the line).
bool is_line_safe(std::string_view text);

// Any bytes as lower-case hexadecimal digits, two per byte, for a value that
// is not line safe (a path) but must come back whole.
std::string hex_encode(std::string_view bytes);
// The bytes back; nothing unless `hex` is an even number of hexadecimal
// digits (either case).
[[nodiscard]]
std::optional<std::string> hex_decode(std::string_view hex);

}  // namespace common::escape
