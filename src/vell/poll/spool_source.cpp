// The spool as a running poll's source: passes of its rows, the marks owed
// for rows printed whose mark failed, and the wait a busy spool calls for.

#include <algorithm>
#include <cstdio>

#include "common/process.h"
#include "common/vellary.h"
#include "common/wait.h"
#include "vell/poll/spool_source.h"

namespace vell::poll {
namespace {

// How soon a spool that was busy or full is tried again.
constexpr std::chrono::milliseconds SPOOL_RETRY_AFTER{250};
// How long a frame is held while the spool's write lock is waited for: well
// within its sender's wait for the receipt, so that a sender is never told
// "(spooled)" of a frame the listener spools or prints as well. A frame the
// listener could not spool goes back to its sender, unconfirmed, who spools
// it itself.
constexpr std::chrono::milliseconds FRAME_SPOOL_WAIT{1000};

}  // namespace

SpoolSource::SpoolSource(std::string id, bool with_deferred,
                         std::optional<common::spool::Watch> watch,
                         std::optional<sigset_t> wait_mask)
    : id_(std::move(id)), with_deferred_(with_deferred), watch_(std::move(watch)),
      wait_mask_(wait_mask) {}

// Without a watch (a spool that would not open) every pass drains, and
// meets the failure there.
bool SpoolSource::due() {
  return !waits() && (!watch_ || watch_->changed() || retry_at_.has_value());
}

bool SpoolSource::waits() const { return retry_at_ && Clock::now() < *retry_at_; }

std::optional<size_t> SpoolSource::pass_oldest(
    const std::function<bool(const common::spool::SpoolRow&)>& pass_on) {
  return passed(common::spool::pass_oldest(id_, common::vellary::vellary_dir(), with_deferred_, pass_on));
}

std::optional<size_t> SpoolSource::pass_leading(
    const std::function<bool(const common::spool::SpoolRow&)>& fits,
    const std::function<bool(std::span<const common::spool::SpoolRow>)>& pass_on) {
  return passed(
      common::spool::pass_leading(id_, common::vellary::vellary_dir(), with_deferred_, fits, pass_on));
}

bool SpoolSource::spool(const common::protocol::MessageParts& d) {
  if (auto r = common::spool::spool_message(id_, d.sender, d.body, common::vellary::vellary_dir(),
                                            FRAME_SPOOL_WAIT);
      !r) {
    std::fprintf(stderr,
                 "WARNING: a message to %s was neither printed nor spooled here (%s); its "
                 "sender, left without a receipt, spools it itself\n",
                 id_.c_str(), r.error().message.c_str());
    return false;
  }
  return true;
}

// Rows printed whose mark failed are kept, to be marked before any more are
// printed, which would otherwise print them again.
std::optional<size_t> SpoolSource::passed(common::spool::Result<common::spool::Passed> taken) {
  if (!taken) {
    note_failure(taken.error());
    return std::nullopt;
  }
  if (taken->unmarked) {
    note_failure(taken->unmarked->error());
    unmarked_ = std::move(taken->unmarked);
    return std::nullopt;
  }
  return taken->rows;
}

bool SpoolSource::settled() {
  settle_owed();
  return !unmarked_;
}

void SpoolSource::settle_owed() {
  if (!unmarked_) return;
  if (auto r = unmarked_->settle(); !r) {
    note_failure(r.error());
    return;
  }
  unmarked_.reset();
}

// Only a stop, or a spool that cannot be written at all, ends the wait
// before the mark is written.
void SpoolSource::settle_before_once_ends() {
  while (unmarked_ && !failure_ && !take_stop_until(retry_at_.value_or(Clock::now()))) {
    settle_owed();
  }
}

// Waits until `until`, taking stop signals; whether one came.
bool SpoolSource::take_stop_until(Clock::time_point until) {
  (void)common::wait::until({}, until, wait_mask_ ? &*wait_mask_ : nullptr);
  return common::process::stop_requested();
}

// A spool that cannot be read would hold its messages unseen for as long
// as the poll runs: that ends the run. A lock held past the busy timeout,
// or a full disk, is only a wait, retried on a later pass; frames are
// printed meanwhile.
void SpoolSource::note_failure(const common::spool::Error& e) {
  if (e.every_hand_held && !said_hands_held_) {
    // A wait that could last as long as the other drainers stay stuck.
    said_hands_held_ = true;
    std::fprintf(stderr,
                 "WAITING: every one of the %d drain hands of the spool of %s is held by another "
                 "drainer; its messages wait until one lets go\n",
                 common::spool::DRAIN_HANDS, id_.c_str());
  }
  if (!e.retryable()) {
    failure_ = e.text();
  } else {
    retry_at_ = Clock::now() + SPOOL_RETRY_AFTER;
  }
}

}  // namespace vell::poll
