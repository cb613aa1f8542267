#pragma once

// The wrapper's side of the delivery in hand (vell/poll.h): the inner poll
// keeps what it takes on disk before it takes it; the wrapper adds the
// answer and removes the record once done with it, and before each poll
// takes what an earlier pass or wrapper left there.
//
// Calling sequence, once per delivery: `take` (or the poll); then, for a
// message, `answered` and `done` once it is answered, `done` alone when
// every try failed, or `leave_for_next_wrapper` when nobody is left to
// answer it here; for any other kind, `done` at once.

#include <optional>
#include <string>
#include <string_view>

#include "live/wrapper/classify.h"
#include "live/wrapper/log.h"
#include "live/wrapper/outbox.h"

namespace live::wrapper {

class DeliveryInHand {
 public:
  // `carried_on`: this wrapper carries on a predecessor's session (a
  // signoff left in hand may be that of its Self, sent in the gap).
  DeliveryInHand(std::string psyche_id, WrapperLog log, Outbox& outbox, bool carried_on);

  // What an earlier pass or wrapper left in hand, classified; nothing when
  // there is none. An answered delivery has its markers sent here; a pulse
  // is dropped (every wrapper has pulses of its own), and so is a signoff at
  // a cold start (as the stale ones in the spool are); any other is
  // returned, to be acted on as this pass's delivery.
  [[nodiscard]]
  std::optional<Delivery> take();

  // The answer, so that a kill from here on repeats no run, only the sends.
  void answered(std::string_view delivery, std::string_view answer);

  // Done with `delivery`: its record goes. One that cannot go is never taken
  // again by this wrapper, which would only repeat what it did (whether or
  // not the record got the answer).
  void done(std::string_view delivery);

  // Puts `delivery` back into the psyche's spool as the one line the poll
  // printed: a single-line envelope, which the next poll prints the same.
  // One the spool refuses stays kept in hand, for the next pass or wrapper.
  void leave_for_next_wrapper(std::string_view delivery);

 private:
  std::string psyche_id_;
  WrapperLog log_;
  Outbox& outbox_;
  bool carried_on_ = false;
  std::optional<std::string> stuck_;
};

}  // namespace live::wrapper
