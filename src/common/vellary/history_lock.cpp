// Side-file locks around the read-modify-write of one record.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "common/vellary.h"
#include "common/vellary_history.h"

namespace common::vellary {

std::expected<FileLock, std::error_code> FileLock::acquire(const path& lock_file,
                                                           std::chrono::milliseconds wait) {
  process::Fd fd(::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!fd.valid()) return std::unexpected(std::error_code(errno, std::generic_category()));
  return lock(std::move(fd), wait);
}

std::expected<FileLock, std::error_code> FileLock::acquire_folder(const path& dir,
                                                                  std::chrono::milliseconds wait) {
  process::Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(std::error_code(errno, std::generic_category()));
  return lock(std::move(fd), wait);
}

std::expected<FileLock, std::error_code> FileLock::lock(process::Fd fd,
                                                        std::chrono::milliseconds wait) {
  auto deadline = std::chrono::steady_clock::now() + wait;
  // Polling rather than a blocking flock keeps the wait bounded: a holder
  // that hangs cannot hang every later writer with it.
  for (auto pause = std::chrono::milliseconds(1);; pause = std::min(pause * 2, std::chrono::milliseconds(20))) {
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return FileLock(std::move(fd));
    if (errno != EWOULDBLOCK && errno != EINTR) {
      return std::unexpected(std::error_code(errno, std::generic_category()));
    }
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

path tracked_locks_dir() {
  path dir = tracked_root() / ".locks";
  (void)create_private_dirs(dir);  // a failure shows when a lock is opened
  return dir;
}

}  // namespace common::vellary
