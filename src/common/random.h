#pragma once

// The tool's one source of random bytes: temporary names, stamp tokens,
// one-off perch ids and session uuids all draw from it.

#include <cstddef>
#include <span>
#include <string>

namespace common::random {

// Fills `out` from the kernel's random pool (getrandom, retried when
// interrupted); should the pool refuse, from the C++ library's device.
void fill(std::span<unsigned char> out);

// `bytes` random bytes written as 2 * `bytes` lower-case hex digits.
std::string hex_token(size_t bytes);

}  // namespace common::random
