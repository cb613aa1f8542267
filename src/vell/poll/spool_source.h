#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include <signal.h>

#include "common/protocol.h"
#include "common/spool.h"

namespace vell::poll {

// How long each of a running poll's spool steps (a take, a mark, a frame
// spooled or kept) waits for the write lock: frames may be arriving
// meanwhile, and each must be printed or spooled well within its sender's
// wait for the receipt, so that a sender is never told "(spooled)" of a
// frame the listener spools or prints as well. A step not done by then is
// tried again on a later pass; a frame whose step it was goes back to its
// sender, unconfirmed, who spools it itself.
inline constexpr std::chrono::milliseconds FRAME_SPOOL_WAIT{1000};

// The spool as a running poll's source, for the perch `id` (deferred rows
// too when `with_deferred`: a psyche's poll takes them, other perches leave
// them to the hooks). `watch`: the spool's connection, opened before the
// registration; `wait_mask`: the signal mask to wait with.
class SpoolSource {
 public:
  using Clock = std::chrono::steady_clock;
  SpoolSource(std::string id, bool with_deferred, std::optional<common::spool::Watch> watch,
              std::optional<sigset_t> wait_mask);

  // Whether this pass drains: the spool changed, or a failure is to be tried
  // again, and no wait is on.
  bool due();
  // Whether the spool waits out a failure that was only a wait (a lock held
  // past the busy timeout, a full disk), and until when.
  bool waits() const;
  std::optional<Clock::time_point> retry_at() const { return retry_at_; }
  // A drain begins: it tries whatever a wait was for.
  void begin_drain() { retry_at_.reset(); }
  // Why the spool cannot be read: that ends the run.
  const std::optional<std::string>& failure() const { return failure_; }

  // One pass of `common::spool::pass_oldest` or `pass_leading`: how many rows
  // were passed on, or nothing when the pass failed or their mark did.
  std::optional<size_t> pass_oldest(const std::function<bool(const common::spool::SpoolRow&)>& pass_on);
  std::optional<size_t> pass_leading(
      const std::function<bool(const common::spool::SpoolRow&)>& fits,
      const std::function<bool(std::span<const common::spool::SpoolRow>)>& pass_on);
  // Spools a message that was not written; false, saying so, when it cannot
  // (at once while the spool is waited out).
  bool spool(const common::protocol::MessageParts& d);
  // A delivered row holding a frame's message, which is shown cut and read
  // whole from it; a failure that is only a wait (Busy at once while the
  // spool is waited out) says that the frame goes back to its sender.
  common::spool::Result<int64_t> keep(const common::protocol::MessageParts& d);

  // --- Rows printed whose mark failed.
  // Whether no mark is owed, after one more try.
  bool settled();
  // One more try at the marks owed, if any.
  void settle_owed();
  // Lets them go, and the drain turn with them: the next drainer passes
  // them on again.
  void let_go() { unmarked_.reset(); }
  // Once mode ends with its delivery, but not before that row is marked:
  // left in hand, the next poll would print it again.
  void settle_before_once_ends();

 private:
  std::optional<size_t> passed(common::spool::Result<common::spool::Passed> taken);
  bool take_stop_until(Clock::time_point until);
  void note_failure(const common::spool::Error& e);
  void sent_back(const std::string& why) const;

  std::string id_;
  bool with_deferred_ = false;
  std::optional<common::spool::Watch> watch_;
  std::optional<sigset_t> wait_mask_;
  std::optional<std::string> failure_;
  std::optional<common::spool::Unmarked> unmarked_;
  std::optional<Clock::time_point> retry_at_;
  bool said_slots_held_ = false;  // the wait for a free drain slot, said once
};

}  // namespace vell::poll
