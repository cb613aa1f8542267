// Pinning a process by a pidfd, to watch it or signal it without reaching a
// later process given the same id.

#include <sys/syscall.h>
#include <unistd.h>

#include <climits>

#include "common/proc.h"

namespace common::proc {

Pidfd Pidfd::open(uint32_t pid) {
  return Pidfd(static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0)));
}

bool Pidfd::signal(int sig) const {
  return ::syscall(SYS_pidfd_send_signal, fd_.get(), sig, nullptr, 0) == 0;
}

Pidfd watch_process(uint32_t pid) {
  if (pid <= 1 || pid > static_cast<uint32_t>(INT_MAX)) return Pidfd();
  return Pidfd::open(pid);
}

bool signal_if_ours(uint32_t pid, int sig, const Command& what) {
  // kill(0) reaches our own process group, a negative id whole groups or
  // every process: none of those is ever meant.
  if (pid <= 1 || pid > static_cast<uint32_t>(INT_MAX)) return false;
  Pidfd pidfd = Pidfd::open(pid);
  if (!pidfd.valid()) return false;
  return is_ours(pid, what) && pidfd.signal(sig);
}

}  // namespace common::proc
