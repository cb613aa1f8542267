/*
 * Replaces a file by writing a new one beside it and renaming that over the target, so a reader
 * opening the target finds the old contents or the new, not a half-written mix. The caller's fill
 * function writes to the temporary's descriptor; the string overloads pass `write_all` for it. A
 * failure before the rename leaves the target as it was. The readers gather a whole descriptor or
 * file into a string.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <random>
#include <sstream>
#include <utility>

#include "common/vellary.h"

namespace common::vellary {
namespace {

std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

// A temporary name no other writer of the same target can pick: two writers
// sharing one temporary could rename each other's half-written file.
path unique_sibling(const path& target) {
  static std::atomic<unsigned> counter{0};
  // The salt is drawn once per process and the counter moves at each call, so threads differ by
  // counter and a forked child by its pid.
  static const unsigned salt = std::random_device{}();
  std::string name = target.filename().empty() ? std::string("epoch") : target.filename().string();
  name += ".tmp." + std::to_string(::getpid()) + "." + std::to_string(salt) + "." +
          std::to_string(counter++);
  // The same folder keeps the rename within one file system, where it can be atomic.
  return target.parent_path() / name;
}

}  // namespace

std::expected<void, std::error_code> atomic_replace(const path& target, mode_t mode,
                                                    const FillFn& fill) {
  path tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
    tmp = unique_sibling(target);
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    // Only a name already taken is worth another try; after eight of them the caller gets
    // `file_exists`.
    if (fd < 0 && errno != EEXIST) return std::unexpected(last_error());
  }
  if (fd < 0) return std::unexpected(std::make_error_code(std::errc::file_exists));
  auto fail = [&](std::error_code ec) -> std::expected<void, std::error_code> {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return std::unexpected(ec);
  };
  // The umask may have taken bits the caller asked for.
  if (::fchmod(fd, mode) != 0) return fail(last_error());
  if (auto ec = fill(fd)) return fail(ec);
  // `fd` is cleared first so that `fail` cannot close the number again, when another thread may
  // already own it.
  int closing = std::exchange(fd, -1);
  if (::close(closing) != 0) return fail(last_error());
  if (::rename(tmp.c_str(), target.c_str()) != 0) return fail(last_error());
  return {};
}

std::error_code write_all(int fd, std::string_view contents) {
  size_t done = 0;
  while (done < contents.size()) {
    ssize_t n = ::write(fd, contents.data() + done, contents.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    // A write may be short: with 4 of 10 bytes taken, the next starts at offset 4 with 6 left.
    done += static_cast<size_t>(n);
  }
  return {};
}

std::expected<void, std::error_code> atomic_write_string(const path& target,
                                                        std::string_view contents, mode_t mode) {
  return atomic_replace(target, mode, [&](int fd) { return write_all(fd, contents); });
}

std::expected<void, std::error_code> atomic_write_string(const path& target,
                                                        std::string_view contents) {
  return atomic_write_string(target, contents, 0600);
}

// Reads from the current offset and leaves `fd` open; an error discards what was gathered.
std::expected<std::string, std::error_code> read_fd_to_string(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

std::expected<std::string, std::error_code> read_to_string(const path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_error());
  auto text = read_fd_to_string(fd);
  ::close(fd);
  return text;
}

}  // namespace common::vellary
