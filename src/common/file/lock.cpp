// Side-file locks around the read-modify-write of one record.

#include <fcntl.h>
#include <sys/file.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "common/fd.h"
#include "common/file.h"
#include "common/try.h"

namespace common::file {

std::expected<FileLock, std::error_code> FileLock::acquire(const path& lock_file,
                                                           std::chrono::milliseconds wait) {
  TRY_ASSIGN(auto fd, fd::Fd::open(lock_file, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  return lock(std::move(fd), wait);
}

std::expected<FileLock, std::error_code> FileLock::acquire_folder(const path& dir,
                                                                  std::chrono::milliseconds wait) {
  TRY_ASSIGN(auto fd, fd::Fd::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return lock(std::move(fd), wait);
}

std::expected<FileLock, std::error_code> FileLock::acquire_blocking(const path& lock_file) {
  TRY_ASSIGN(auto fd, fd::Fd::open(lock_file, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return std::unexpected(fd::last_error());
  }
  return FileLock(std::move(fd));
}

std::expected<FileLock, std::error_code> FileLock::lock(fd::Fd fd,
                                                        std::chrono::milliseconds wait) {
  auto deadline = std::chrono::steady_clock::now() + wait;
  // Polling rather than a blocking flock keeps the wait bounded: a holder
  // that hangs cannot hang every later writer with it.
  for (auto pause = std::chrono::milliseconds(1);;
       pause = std::min(pause * 2, std::chrono::milliseconds(20))) {
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return FileLock(std::move(fd));
    if (errno != EWOULDBLOCK && errno != EINTR) return std::unexpected(fd::last_error());
    if (std::chrono::steady_clock::now() >= deadline) {
      return std::unexpected(std::make_error_code(std::errc::timed_out));
    }
    std::this_thread::sleep_for(pause);
  }
}

path record_lock_path(const path& record) {
  path lock = record;
  lock += ".lock";
  return lock;
}

}  // namespace common::file
