#include "common/slice.h"

#include <algorithm>

#include "common/utf8.h"

namespace common::slice {

Slice slice_at(std::string_view whole, size_t from) {
  from = std::min(from, whole.size());
  while (from > 0 && !utf8::is_boundary(whole, from)) --from;
  std::string_view rest = whole.substr(from);
  size_t length = rest.size() <= OUTPUT_SLICE_BYTES ? rest.size()
                                                    : utf8::floor_boundary(rest, OUTPUT_SLICE_BYTES);
  return Slice{rest.substr(0, length), from, from + length, whole.size()};
}

std::string read_on_line(const Slice& slice, std::string_view command) {
  return "[Bytes " + std::to_string(slice.from) + " to " + std::to_string(slice.end) + " of " +
         std::to_string(slice.total) + " shown. Read on: " + std::string(command) + "]";
}

}  // namespace common::slice
