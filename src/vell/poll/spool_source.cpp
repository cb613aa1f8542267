// The spool as a running poll's source: passes of its rows, the marks owed
// for rows printed whose mark failed, and the wait a busy spool calls for.

#include <algorithm>
#include <cstdio>

#include "common/process.h"
#include "common/vellary/home.h"
#include "common/wait.h"
#include "vell/poll/spool_source.h"

namespace vell::poll {
namespace {

// How soon a spool that was busy or full is tried again.
constexpr std::chrono::milliseconds SPOOL_RETRY_AFTER{250};
constexpr const char* BEING_WAITED_OUT = "its spool is busy or full and waited out, tried again shortly";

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
  return passed(common::spool::pass_oldest(id_, common::vellary::vellary_dir(), with_deferred_,
                                           pass_on, FRAME_SPOOL_WAIT));
}

std::optional<size_t> SpoolSource::pass_leading(
    const std::function<bool(const common::spool::SpoolRow&)>& fits,
    const std::function<bool(std::span<const common::spool::SpoolRow>)>& pass_on) {
  return passed(
      common::spool::pass_leading(id_, common::vellary::vellary_dir(), with_deferred_, fits,
                                  pass_on, FRAME_SPOOL_WAIT));
}

// While the spool is waited out, a frame is not held for another wait of
// its own: a burst of them would each take one, and those behind would
// outlast their senders' waits.
bool SpoolSource::spool(const common::protocol::MessageParts& d) {
  if (waits()) {
    sent_back(BEING_WAITED_OUT);
    return false;
  }
  if (auto r = common::spool::spool_message(id_, d.sender, d.body, common::vellary::vellary_dir(),
                                            FRAME_SPOOL_WAIT);
      !r) {
    if (r.error().retryable()) note_failure(r.error());
    sent_back(r.error().message);
    return false;
  }
  return true;
}

common::spool::Result<int64_t> SpoolSource::keep(const common::protocol::MessageParts& d) {
  using common::spool::Error;
  if (waits()) {
    sent_back(BEING_WAITED_OUT);
    return std::unexpected(Error{Error::Kind::Busy, BEING_WAITED_OUT});
  }
  auto kept = common::spool::keep_delivered(id_, d.sender, d.body, common::vellary::vellary_dir(),
                                            FRAME_SPOOL_WAIT);
  if (!kept && kept.error().retryable()) {
    note_failure(kept.error());
    sent_back(kept.error().message);
  }
  return kept;
}

void SpoolSource::sent_back(const std::string& why) const {
  std::fprintf(stderr,
               "WARNING: a message to %s was neither printed nor spooled here (%s); its "
               "sender, left without a receipt, spools it itself\n",
               id_.c_str(), why.c_str());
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
  if (auto r = unmarked_->settle(FRAME_SPOOL_WAIT); !r) {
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
  if (e.every_slot_held && !said_slots_held_) {
    // A wait that could last as long as the other drainers stay stuck.
    said_slots_held_ = true;
    std::fprintf(stderr,
                 "WAITING: every one of the %d drain hands of the spool of %s is held by another "
                 "drainer; its messages wait until one lets go\n",
                 common::spool::DRAIN_SLOTS, id_.c_str());
  }
  if (!e.retryable()) {
    failure_ = e.text();
  } else {
    retry_at_ = Clock::now() + SPOOL_RETRY_AFTER;
  }
}

}  // namespace vell::poll
