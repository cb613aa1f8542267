/*
 * Moves, opens and closes descriptors under a single owner, with -1 standing for none, and reports
 * failures by reading errno right after the failed call.
 */
#include "common/fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace common::fd {

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    // The error of closing the old descriptor is dropped here; a caller that needs it calls
    // close() first.
    close();
    fd_ = other.release();
  }
  return *this;
}

std::expected<Fd, std::error_code> Fd::open(const std::filesystem::path& file, int flags,
                                            mode_t mode) {
  return open(file.c_str(), flags, mode);
}

std::expected<Fd, std::error_code> Fd::open(const char* file, int flags, mode_t mode) {
  for (;;) {
    int raw = ::open(file, flags, mode);
    if (raw >= 0) return Fd(raw);
    if (errno != EINTR) return std::unexpected(last_error());
  }
}

std::error_code Fd::close() {
  // Makes a repeated close, or the destructor after one, a successful no-op.
  if (fd_ < 0) return {};
  // Never retried: on Linux the descriptor is gone even when close fails.
  if (::close(std::exchange(fd_, -1)) != 0) return last_error();
  return {};
}

std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

}  // namespace common::fd
