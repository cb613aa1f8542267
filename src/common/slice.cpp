#include "common/slice.h"

#include <algorithm>

#include "common/utf8.h"

namespace common::slice {
namespace {

// Claude Code drops the line feeds an output begins with, so a part begins
// with none where it can: it ends after a line that ends in its second half
// (the next then begins a line), else before the last character of a long
// line that a line feed follows. Only a run of line feeds as long as half a
// part is cut inside, and loses one at its edge.
size_t cut_in(std::string_view rest, size_t most) {
  if (rest.size() <= most) return rest.size();
  size_t cut = utf8::floor_boundary(rest, most);
  if (cut == 0) return 0;
  for (size_t at = cut; at > most / 2; --at) {
    if (rest[at - 1] == '\n' && rest[at] != '\n') return at;
  }
  if (rest[cut] == '\n') {
    size_t before = utf8::floor_boundary(rest, cut - 1);
    if (rest[before] != '\n') return before;
  }
  return cut;
}

}  // namespace

Slice slice_at(std::string_view whole, size_t from, size_t most) {
  from = std::min(from, whole.size());
  while (from > 0 && !utf8::is_boundary(whole, from)) --from;
  std::string_view rest = whole.substr(from);
  size_t length = cut_in(rest, most);
  return Slice{rest.substr(0, length), from, from + length, whole.size()};
}

std::string read_on_line(const Slice& slice, std::string_view command) {
  return "[Bytes " + std::to_string(slice.from) + " to " + std::to_string(slice.end) + " of " +
         std::to_string(slice.total) + " shown. Read on: " + std::string(command) + "]";
}

}  // namespace common::slice
