// Side-file locks around the read-modify-write of one record.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>

#include "common/fd.h"
#include "common/file.h"
#include "common/file/lock_waiter.h"
#include "common/try.h"

namespace common::file {
namespace {

constexpr int LOCK_FILE_FLAGS = O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC;
constexpr int LOCK_FOLDER_FLAGS = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

// A lock wait that ran out, its value the milliseconds it waited: a user
// reads who has the lock and for how long it was waited for, where
// ETIMEDOUT's own text would tell of a network.
class LockHeldCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "file lock"; }
  std::string message(int waited) const override {
    if (waited <= 0) return "locked by another process";
    char text[64];
    std::snprintf(text, sizeof text, "locked by another process (waited %.1f s)",
                  waited / 1000.0);
    return text;
  }
  std::error_condition default_error_condition(int) const noexcept override {
    return std::errc::timed_out;
  }
};

}  // namespace

std::error_code lock_held(std::chrono::milliseconds waited) {
  static const LockHeldCategory category;
  auto ms = std::clamp<std::chrono::milliseconds::rep>(waited.count(), 0, INT_MAX);
  return {static_cast<int>(ms), category};
}

std::expected<FileLock, std::error_code> FileLock::acquire(const path& lock_file,
                                                           std::chrono::milliseconds wait) {
  return lock(lock_file, LOCK_FILE_FLAGS, wait);
}

std::expected<FileLock, std::error_code> FileLock::acquire_folder(const path& dir,
                                                                  std::chrono::milliseconds wait) {
  return lock(dir, LOCK_FOLDER_FLAGS, wait);
}

std::expected<FileLock, std::error_code> FileLock::lock(const path& file, int flags,
                                                        std::chrono::milliseconds wait) {
  TRY_ASSIGN(auto fd, fd::Fd::open(file, flags, 0600));
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return FileLock(std::move(fd));
  if (errno != EWOULDBLOCK && errno != EINTR) return std::unexpected(fd::last_error());
  // A caller that only asks whether the lock is free leaves no waiter behind.
  if (wait <= std::chrono::milliseconds(0)) return std::unexpected(lock_held(wait));
  struct stat id{};
  if (::fstat(fd.get(), &id) != 0) return std::unexpected(fd::last_error());
  TRY_ASSIGN(auto held, lock_waiter::wait_for(file, flags, id, wait));
  return FileLock(std::move(held));
}

path record_lock_path(const path& record) {
  path lock = record;
  lock += ".lock";
  return lock;
}

}  // namespace common::file
