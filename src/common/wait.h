#pragma once

// Waiting: on descriptors, until a deadline, taking the stop signals only
// inside the wait. What the system can tell through a descriptor (a child's
// end: its pidfd; a folder's change: a `FolderWatch`; a socket, a pipe) is
// waited for on that descriptor, not looked at again after each sleep; a
// paced retry with nothing to wait on is a wait for its deadline alone.
//
// A process that ends on a stop signal keeps those signals blocked
// everywhere but inside its waits and hands each wait the mask that lets
// them in (`common::process::catch_stop_signals` returns it): a signal sent
// while it works stays pending and ends the next wait at once, so none can
// come between its last look at the stop flag and the wait.
//
// Calling sequence:
//   sigset_t mask = common::process::catch_stop_signals();
//   while (!common::process::stop_requested()) {
//     pollfd fds[] = {{pidfd.get(), POLLIN, 0}};
//     auto woke = common::wait::until(fds, deadline, &mask);
//     ...
//   }
// A process whose stop handler must run at any time (the psyche wrapper
// passes a stop on to its child at once) holds its stop signals back only
// around one look at its flag and the wait after it, as
// `common::process::wait_unless_stopped` does:
//   common::wait::SignalsHeld held(STOPS);
//   if (!stopped()) (void)common::wait::until(fds, deadline, &held.wait_mask());

#include <poll.h>
#include <signal.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <system_error>

#include "common/fd.h"

namespace common::wait {

using Clock = std::chrono::steady_clock;

// What ended a wait.
enum class Woke {
  Ready,     // a descriptor has an event: its `revents` say which
  Deadline,  // the deadline passed first
  Signal,    // a signal's handler ran (a stop, where the mask let one in)
};

// Waits until one of `fds` has an event, `deadline` passes (none: no limit)
// or a signal is taken: under `mask` when given (the signals it lets in are
// taken only inside the wait), else under the current mask. Empty `fds`
// wait for the deadline or a signal alone; a deadline already passed looks
// at the descriptors once without waiting. The error is the system's (too
// many descriptors, no memory).
[[nodiscard]]
std::expected<Woke, std::error_code> until(std::span<pollfd> fds,
                                           std::optional<Clock::time_point> deadline,
                                           const sigset_t* mask = nullptr);

// Blocks `signals` in this thread for as long as it lives, a scope around a
// look at a flag and the wait after it; a signal sent meanwhile stays
// pending and is taken by that wait. Its end restores the mask from before.
class SignalsHeld {
 public:
  explicit SignalsHeld(std::span<const int> signals);
  ~SignalsHeld();
  SignalsHeld(const SignalsHeld&) = delete;
  SignalsHeld& operator=(const SignalsHeld&) = delete;

  // The mask from before, with `signals` let in: the one to wait with.
  const sigset_t& wait_mask() const { return wait_mask_; }

 private:
  sigset_t before_;
  sigset_t wait_mask_;
};

// A descriptor that turns readable when an entry of `folder` appears, is
// replaced or goes. While `folder` does not exist yet, the nearest folder
// on the way to it that does is watched instead, and `rearm` moves the
// watch down once the next one appears. Invalid when the system gives no
// watch (out of inotify instances): the caller then looks at its own pace.
//
// Calling sequence (armed before each look, so that no change between the
// look and the wait is missed):
//   auto w = FolderWatch::open(dir);
//   for (;;) {
//     w.rearm();
//     if (what_we_wait_for()) break;
//     pollfd fds[] = {{w.fd(), POLLIN, 0}};
//     (void)until(fds, deadline);
//   }
class FolderWatch {
 public:
  FolderWatch() = default;
  [[nodiscard]]
  static FolderWatch open(std::filesystem::path folder);

  int fd() const { return inotify_.get(); }
  bool valid() const { return inotify_.valid(); }
  // Takes the changes seen so far, and watches `folder` itself once it (or
  // the next folder on the way to it) exists.
  void rearm();

 private:
  fd::Fd inotify_;
  std::filesystem::path folder_;
  bool at_folder_ = false;  // the watch is on `folder_` itself
  int folder_wd_ = -1;
};

}  // namespace common::wait
