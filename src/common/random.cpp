/*
 * Fills buffers with random bytes, from the kernel first and from the library's device for
 * whatever is still missing, and spells such bytes as hex text.
 */
#include "common/random.h"

#include <sys/random.h>

#include <cerrno>
#include <random>
#include <vector>

namespace common::random {

void fill(std::span<unsigned char> out) {
  size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::getrandom(out.data() + got, out.size() - got, 0);
    if (n > 0) {
      got += static_cast<size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      // Bytes already received stay; the device fills only the rest.
      break;
    }
  }
  if (got == out.size()) return;
  std::random_device device;
  for (; got < out.size(); ++got) out[got] = static_cast<unsigned char>(device());
}

std::string hex_token(size_t bytes) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::vector<unsigned char> raw(bytes);
  fill(raw);
  std::string out;
  out.reserve(2 * bytes);
  for (unsigned char b : raw) {
    // High half first: 0x3F becomes "3f".
    out += HEX[b >> 4];
    out += HEX[b & 0x0F];
  }
  return out;
}

}  // namespace common::random
