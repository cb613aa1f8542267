// One wait on descriptors and signals. ppoll(2) sets the mask to wait with
// and restores the one from before in the same call, so a signal let in
// only there is taken inside the wait or not at all.

#include <pthread.h>

#include <cerrno>
#include <ctime>

#include "common/wait.h"

namespace common::wait {

std::expected<Woke, std::error_code> until(std::span<pollfd> fds,
                                           std::optional<Clock::time_point> deadline,
                                           const sigset_t* mask) {
  timespec left{0, 0};
  if (deadline) {
    // Compared first: a deadline far off in either direction never overflows.
    if (auto now = Clock::now(); *deadline > now) {
      auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(*deadline - now).count();
      left = {static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    }
  }
  int n = ::ppoll(fds.data(), static_cast<nfds_t>(fds.size()), deadline ? &left : nullptr, mask);
  if (n > 0) return Woke::Ready;
  if (n == 0) return Woke::Deadline;
  if (errno == EINTR) return Woke::Signal;
  return std::unexpected(fd::last_error());
}

SignalsHeld::SignalsHeld(std::span<const int> signals) {
  sigset_t held;
  sigemptyset(&held);
  for (int sig : signals) sigaddset(&held, sig);
  ::pthread_sigmask(SIG_BLOCK, &held, &before_);
  wait_mask_ = before_;
  for (int sig : signals) sigdelset(&wait_mask_, sig);
}

SignalsHeld::~SignalsHeld() { ::pthread_sigmask(SIG_SETMASK, &before_, nullptr); }

}  // namespace common::wait
