#pragma once

// The wrapper's side of the delivery in hand (vell/poll/wrapper_contract.h):
// the inner poll keeps what it takes on disk before it takes it; the wrapper
// adds the answer and removes the record once done with it, and before each
// poll takes what an earlier pass or wrapper left there.
//
// A delivery is done only once it has been acted on, whatever its kind, so
// that a wrapper killed while it acts leaves it to the next. Calling
// sequence, once per delivery: `take` (or the poll); then, for a message,
// `answered` and `done` once it is answered, `done` alone when every try
// failed, or `leave_for_next_wrapper` when nobody is left to answer it here;
// for a delivery that ends the wrapper (classify.h `ends_the_wrapper`),
// `final_run_ended` once its final session has run (or would not), then
// `wrapper_ended` after the clean-up; for any other kind, `done` once acted
// on (the summariser started, the dropped commune run).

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
  // there is none. A signoff, sent or dropped, is dropped at a cold start
  // (as the stale ones in the spool are; a dropped file stays for the
  // context download); one whose final run had ended is returned with `ran`
  // set, to end this wrapper too without running it again. Any other
  // answered delivery has its markers sent here; a pulse is dropped (every
  // wrapper has pulses of its own); any other is returned, to be acted on
  // as this pass's delivery.
  [[nodiscard]]
  std::optional<Delivery> take();

  // The answer, so that a kill from here on repeats no run, only the sends.
  void answered(std::string_view delivery, std::string_view answer);

  // Done with `delivery`: its record goes. One that cannot go is never taken
  // again by this wrapper, which would only repeat what it did (whether or
  // not the record got the answer).
  void done(std::string_view delivery);

  // The final session of `delivery`, which ends the wrapper, has run: it is
  // kept answered (with nothing to send), so that a wrapper restarted after
  // a kill from here on ends as well and runs nothing again.
  void final_run_ended(std::string_view delivery);
  // The wrapper has cleaned up after the delivery that ended it: its record
  // goes.
  void wrapper_ended();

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
  std::optional<std::string> ended_;  // the delivery that ended the wrapper
};

}  // namespace live::wrapper
