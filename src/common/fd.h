#pragma once

// The owner of one file descriptor (a file, a pipe end, a socket, a pidfd):
// it starts invalid, closes on destruction and moves. A descriptor is owned
// from the moment it is opened, so no exit path has to close it by hand:
//   auto fd = Fd::open(path, O_RDONLY | O_CLOEXEC);
//   if (!fd) return std::unexpected(fd.error());

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <system_error>
#include <utility>

namespace common::fd {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { close(); }
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  // open(2) of `file`, retried on EINTR; the error is the system's.
  [[nodiscard]]
  static std::expected<Fd, std::error_code> open(const std::filesystem::path& file, int flags,
                                                 mode_t mode = 0);
  // The same for a name already spelt out, which a path would first take
  // apart into its components.
  [[nodiscard]]
  static std::expected<Fd, std::error_code> open(const char* file, int flags, mode_t mode = 0);

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }
  int release() { return std::exchange(fd_, -1); }
  // Closes it now; the error of a close that failed (a write the file system
  // could not complete), for a writer that must know before it renames.
  // Invalid afterwards either way.
  std::error_code close();

 private:
  int fd_ = -1;
};

// `errno` as an error code.
[[nodiscard]]
std::error_code last_error();

}  // namespace common::fd
