/*
 * Checks, repairs, cuts, decodes and trims UTF-8 text. One helper judges whether a sequence is
 * well formed, and validation, repair and decoding all rest on it, so they agree on what is
 * malformed. Boundary checks look only at the bits of a single byte, and trimming walks forward
 * through the decoder.
 */
#include "common/utf8.h"

namespace common::utf8 {
namespace {

// Length of the well-formed UTF-8 sequence starting at `i`, or 0.
size_t sequence_length(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  size_t n = 0;
  // These bounds apply to the second byte only. Narrowing them shuts out overlongs (E0 80 80),
  // surrogates (ED A0 80) and values above U+10FFFF (F4 90 80 80).
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // Must come before the reads below, which would otherwise pass the end on a truncated sequence.
  if (i + n > s.size()) return 0;
  if (b(i + 1) < lo || b(i + 1) > hi) return 0;
  for (size_t k = 2; k < n; ++k) {
    if (b(i + k) < 0x80 || b(i + k) > 0xBF) return 0;
  }
  return n;
}

}  // namespace

bool is_valid(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    size_t n = sequence_length(text, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string lossy(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    size_t n = sequence_length(text, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // Moves one byte, not a whole sequence: E2 82 41 becomes two replacement characters and then
      // "A".
      ++i;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

bool is_boundary(std::string_view text, size_t pos) {
  return pos >= text.size() || (static_cast<unsigned char>(text[pos]) & 0xC0) != 0x80;
}

size_t floor_boundary(std::string_view text, size_t cap) {
  if (text.size() <= cap) return text.size();
  size_t cut = cap;
  while (cut > 0 && !is_boundary(text, cut)) --cut;
  return cut;
}

CodePoint decode(std::string_view text, size_t pos) {
  size_t n = sequence_length(text, pos);
  auto b = [&](size_t k) { return static_cast<unsigned char>(text[pos + k]); };
  if (n == 0) return {0xFFFD, 1};
  if (n == 1) return {b(0), 1};
  // The shift leaves the payload bits of the first byte: 0x0F for three bytes. E2 82 AC gives 2,
  // then 0x82, then 0x20AC.
  uint32_t cp = b(0) & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (b(k) & 0x3F);
  return {cp, n};
}

bool is_white_space(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

std::string_view trim_unicode_white_space_end(std::string_view text) {
  // Forward, remembering where the last character that is not white space
  // ended: a backward walk could not tell a malformed tail from a sequence.
  size_t end = 0;
  for (size_t i = 0; i < text.size();) {
    CodePoint c = decode(text, i);
    i += c.length;
    if (!is_white_space(c.value)) end = i;
  }
  return text.substr(0, end);
}

std::string_view trim_unicode_white_space(std::string_view text) {
  size_t start = 0;
  while (start < text.size()) {
    CodePoint c = decode(text, start);
    if (!is_white_space(c.value)) break;
    start += c.length;
  }
  // For a text of white space alone, `start` reaches the size and the result is empty.
  return trim_unicode_white_space_end(text.substr(start));
}

}  // namespace common::utf8
