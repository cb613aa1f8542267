// The running poll's standard output: written without ever blocking outside
// a wait that a stop signal ends.

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "common/process.h"
#include "common/wait.h"
#include "vell/poll/output.h"

namespace vell::poll {

LineOutput LineOutput::standard(std::optional<sigset_t> wait_mask) {
  LineOutput out;
  out.wait_mask_ = wait_mask;
  struct stat st {};
  if (::fstat(STDOUT_FILENO, &st) != 0) return out;
  if (S_ISSOCK(st.st_mode)) {
    out.socket_ = true;
  } else if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)) {
    // O_NONBLOCK on the inherited description would reach every process
    // that shares it (a shell on the same terminal, a reader's other
    // writers). Opened again, the pipe or device is the same, the flags ours.
    // Without /proc, or with the reader gone already, the shared one serves.
    auto own = common::fd::Fd::open("/proc/self/fd/1", O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (own) {
      out.fd_ = own->get();
      out.own_ = std::move(*own);
    }
  }
  return out;
}

int LineOutput::write(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = socket_ ? ::send(fd_, text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL)
                        : ::write(fd_, text.data(), text.size());
    if (n >= 0) {
      text.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return errno;
    // Full: wait for room with the stop signals let in, so that a stop ends
    // the wait (and the run) instead of waiting on the reader.
    pollfd p{fd_, POLLOUT, 0};
    auto woke = common::wait::until({&p, 1}, std::nullopt, wait_mask_ ? &*wait_mask_ : nullptr);
    if (!woke) return woke.error().value();
    if (woke == common::wait::Woke::Signal && common::process::stop_requested()) return EINTR;
  }
  return 0;
}

}  // namespace vell::poll
