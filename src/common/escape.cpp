/*
 * Escapes text in one shared pass whose Rules choose what is rewritten, so the public escapes
 * differ mainly in the flags they set. The reverse passes and the hexadecimal pair walk their
 * input in loops of their own. Working byte by byte keeps multi-byte UTF-8 whole, as none of its
 * bytes equals an ASCII character.
 */
#include "common/escape.h"

#include <cstdio>
#include <utility>

#include "common/utf8.h"

namespace common::escape {
namespace {

constexpr std::string_view BR = "<br>";

// What one pass rewrites.
struct Rules {
  bool entities = true;     // "&", "<" and ">" as entities
  bool quote = false;       // '"' as "&quot;"
  bool line_feed = false;   // '\n' as "<br>"
  bool cr = false;          // "\r\n" and a lone '\r' as "<br>"
};

// One pass over `text`, each byte looked at once: a long body of characters
// to escape costs as much as any other body of its length.
std::string escape_with(std::string_view text, Rules rules) {
  std::string out;
  // Room for a few escapes: 800 bytes reserve 916. Text with more of them only makes the string
  // grow.
  out.reserve(text.size() + text.size() / 8 + 16);
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    switch (c) {
      case '&': out += rules.entities ? std::string_view("&amp;") : "&"; break;
      case '<': out += rules.entities ? std::string_view("&lt;") : "<"; break;
      case '>': out += rules.entities ? std::string_view("&gt;") : ">"; break;
      case '"': out += rules.quote ? std::string_view("&quot;") : "\""; break;
      case '\n': out += rules.line_feed ? BR : "\n"; break;
      case '\r':
        if (rules.cr) {
          // Steps over the line feed of a CR LF, so the pair gives one break: "a\r\n\rb" becomes
          // "a<br><br>b".
          if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
          out += BR;
        } else {
          out += c;
        }
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Takes an unsigned char because a signed one would make bytes from 0x80 up negative, and so
// controls.
bool is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }

}  // namespace

std::string xml_escape(std::string_view text) { return escape_with(text, {}); }

std::string event_attr_escape(std::string_view text) {
  return escape_with(text, {.quote = true});
}

std::string event_body_escape(std::string_view text) {
  return escape_with(text, {.quote = true, .line_feed = true});
}

std::string event_body_escape_all_breaks(std::string_view text) {
  return escape_with(text, {.quote = true, .line_feed = true, .cr = true});
}

std::string event_attr_unescape(std::string_view text) {
  static constexpr std::pair<std::string_view, char> ENTITIES[] = {
      {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&amp;", '&'}};
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    bool matched = false;
    if (text[i] == '&') {
      for (const auto& [entity, c] : ENTITIES) {
        // What an entity yields is not looked at again: "&amp;lt;" gives "&lt;", not "<".
        if (text.substr(i).starts_with(entity)) {
          out += c;
          i += entity.size();
          matched = true;
          break;
        }
      }
    }
    // An ampersand that opens none of the four entities is copied as it is, so "&#x0A;" comes back
    // unchanged.
    if (!matched) out += text[i++];
  }
  return out;
}

std::string line_breaks_to_br(std::string_view text) {
  return escape_with(text, {.entities = false, .line_feed = true, .cr = true});
}

std::string br_to_line_feeds(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t at = 0; at < text.size();) {
    if (text.substr(at, BR.size()) == BR) {
      out += '\n';
      at += BR.size();
    } else {
      out += text[at++];
    }
  }
  return out;
}

std::string event_attr_escape_controls(std::string_view text) {
  std::string out;
  // The entities come first: escaped afterwards, the ampersand of each numeric reference would
  // itself turn into "&amp;".
  for (char ch : event_attr_escape(text)) {
    auto c = static_cast<unsigned char>(ch);
    if (is_control(c)) {
      // A reference takes six characters and the terminator, since a control character always fits
      // two digits.
      char ref[8];
      std::snprintf(ref, sizeof ref, "&#x%02X;", c);
      out += ref;
    } else {
      out += ch;
    }
  }
  return out;
}

bool is_line_safe(std::string_view text) {
  for (char ch : text) {
    if (is_control(static_cast<unsigned char>(ch))) return false;
  }
  return utf8::is_valid(text);
}

std::string hex_encode(std::string_view bytes) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char ch : bytes) {
    auto c = static_cast<unsigned char>(ch);
    out += DIGITS[c >> 4];
    out += DIGITS[c & 0xf];
  }
  return out;
}

std::optional<std::string> hex_decode(std::string_view hex) {
  // Empty input passes this test and decodes to an empty string, not to nothing.
  if (hex.size() % 2 != 0) return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = digit(hex[i]), lo = digit(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // The first digit is the high half: "4" and "1" give 0x41, the letter A.
    out += static_cast<char>(hi << 4 | lo);
  }
  return out;
}

}  // namespace common::escape
