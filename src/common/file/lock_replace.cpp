// Lock files that must be regular files: taken only as such, and put back
// as such where something else took their place.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>

#include "common/fd.h"
#include "common/file.h"
#include "common/try.h"

namespace common::file {

std::expected<FileLock, std::error_code> FileLock::try_regular(const path& lock_file) {
  TRY_ASSIGN(auto fd, fd::Fd::open(lock_file,
                                   O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(fd::last_error());
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return FileLock(std::move(fd));
  if (errno == EWOULDBLOCK || errno == EINTR) return std::unexpected(lock_held(std::chrono::milliseconds(0)));
  return std::unexpected(fd::last_error());
}

std::expected<FileLock, std::error_code> FileLock::replace_irregular(const path& lock_file) {
  struct stat st{};
  if (::lstat(lock_file.c_str(), &st) != 0) return std::unexpected(fd::last_error());
  if (S_ISREG(st.st_mode)) return std::unexpected(std::make_error_code(std::errc::file_exists));
  if (S_ISDIR(st.st_mode)) return std::unexpected(std::make_error_code(std::errc::is_a_directory));
  // An older version opens its lock file without asking what it is, and may
  // hold a FIFO's lock: that one is left to it. Held until the rename, so
  // that nobody takes it meanwhile.
  fd::Fd fifo;
  if (S_ISFIFO(st.st_mode)) {
    TRY_ASSIGN(fifo, fd::Fd::open(lock_file, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (::flock(fifo.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK) return std::unexpected(std::make_error_code(std::errc::timed_out));
      return std::unexpected(fd::last_error());
    }
  }
  // The temporary's lock is taken on a second descriptor of it, which
  // outlives the writer's close.
  fd::Fd locked;
  TRY(atomic_replace(lock_file, {.mode = 0600, .flush = false}, [&](int fd) -> std::error_code {
    locked = fd::Fd(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!locked) return fd::last_error();
    if (::flock(locked.get(), LOCK_EX | LOCK_NB) != 0) return fd::last_error();
    return {};
  }));
  return FileLock(std::move(locked));
}

}  // namespace common::file
