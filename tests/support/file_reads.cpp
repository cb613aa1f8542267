/*
 * Lets the kernel queue a file's close events on a non-blocking inotify descriptor until count()
 * drains them into seen_. Without a watch, fd_ is -1 and the count stays 0.
 */
#include "support/file_reads.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cstring>

#include "support/run.h"

namespace testing_support {

FileReads::FileReads(const std::filesystem::path& file) {
  fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd_ >= 0 && ::inotify_add_watch(fd_, file.c_str(), IN_CLOSE_NOWRITE) < 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

FileReads::~FileReads() {
  if (fd_ >= 0) ::close(fd_);
}

int FileReads::count() {
  alignas(inotify_event) char buf[4096];
  for (ssize_t n; fd_ >= 0 && (n = ::read(fd_, buf, sizeof buf)) > 0;) {
    for (ssize_t at = 0; at < n;) {
      inotify_event event;
      std::memcpy(&event, buf + at, sizeof event);
      if (event.mask & IN_CLOSE_NOWRITE) ++seen_;
      // One read can bring several events, each with event.len bytes of name behind it.
      at += static_cast<ssize_t>(sizeof event + event.len);
    }
  }
  return seen_;
}

bool FileReads::more(int n) {
  int target = count() + n;
  return eventually([&] { return count() >= target; });
}

}  // namespace testing_support
