/*
 * Joins the pieces of an EVENT line by plain concatenation: attr escapes its value and leaves the
 * layout to raw_attr, while build inserts type, attributes and body untouched, so whatever needs
 * escaping must be escaped before it gets there.
 */
#include "common/event_line.h"

#include "common/escape.h"

namespace common::event_line {

std::string raw_attr(std::string_view name, std::string_view value) {
  std::string out;
  out.reserve(name.size() + value.size() + 4);
  out += ' ';
  out += name;
  out += "=\"";
  out += value;
  out += '"';
  return out;
}

std::string attr(std::string_view name, std::string_view value) {
  return raw_attr(name, escape::event_attr_escape(value));
}

std::string build(std::string_view type, std::string_view attrs, std::string_view body) {
  std::string out;
  out.reserve(type.size() + attrs.size() + body.size() + 24);
  out += "<EVENT type=\"";
  out += type;
  out += '"';
  out += attrs;
  out += '>';
  out += body;
  out += "</EVENT>";
  return out;
}

}  // namespace common::event_line
