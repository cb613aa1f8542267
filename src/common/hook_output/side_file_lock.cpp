#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "common/hook_output.h"

namespace common::hook_output {

SideFileLock::SideFileLock(const std::filesystem::path& lock_file) {
  fd_ = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ < 0) return;
  while (::flock(fd_, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    ::close(fd_);
    fd_ = -1;
    return;
  }
}

SideFileLock::~SideFileLock() {
  if (fd_ >= 0) ::close(fd_);  // closing drops the lock
}

}  // namespace common::hook_output
