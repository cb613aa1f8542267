// What the loop does with a delivery (see dispatch.h).

#include "live/wrapper/dispatch.h"

#include "common/vellary/liveness.h"
#include "live/wrapper.h"
#include "live/wrapper/classify.h"
#include "live/wrapper/in_hand.h"
#include "live/wrapper/orphan.h"

namespace live::wrapper {

namespace {

// Whether the wrapper goes on and somebody waits for an answer.
bool goes_on(const WrapperState& state) {
  return !common::process::stop_requested() && !orphan::self_is_gone(state.self_id());
}

// The psyche's answer to a message or a pulse: its run, then the tiers of
// the recovery when that run failed, or a pulse was left unanswered, while
// the wrapper goes on and somebody waits for the answer.
std::optional<std::string> answer_of(WrapperState& state, const Delivery& delivery) {
  RunResult run = state.psyche().resume_session_with_exit(delivery.text);
  std::optional<std::string> answer = run.answer();
  if (answer && run.failed()) {
    state.log().line("[PSYCHE] resume exited " + std::to_string(run.code) +
                     " with an answer: its markers go on, no retry");
  }
  bool pulse = delivery.kind == DeliveryKind::Pulse;
  if (!answer && (run.failed() || pulse) && goes_on(state)) {
    answer = state.psyche().handle_pulse_trigger_recovery(delivery.text).answer();
    if (!answer && run.failed() && goes_on(state)) state.psyche().tell_self_run_failed("resume");
  }
  return answer;
}

// Runs the session on a message or a pulse and sends its answer on. False
// when a stop came: the loop ends.
bool answer_delivery(WrapperState& state, DeliveryInHand& in_hand, const Delivery& delivery) {
  std::optional<std::string> answer = answer_of(state, delivery);
  if (delivery.kind == DeliveryKind::Pulse) {
    if (answer) state.outbox().send_markers(delivery.sender, *answer);
  } else if (answer) {
    in_hand.answered(delivery.text, *answer);
    state.outbox().send_markers(delivery.sender, *answer);
    in_hand.done(delivery.text);
  } else if (!goes_on(state)) {
    // A stop, or the Self gone (the orphan check of the next pass decides):
    // the message waits for whichever wrapper answers it.
    in_hand.leave_for_next_wrapper(delivery.text);
  } else {
    // Every try failed, and the Self has been told.
    in_hand.done(delivery.text);
  }
  state.psyche().write_due_session_row();
  return !common::process::stop_requested();
}

}  // namespace

// Each kind is done in hand only once acted on: a wrapper killed meanwhile
// leaves it to the next one (in_hand.h).
bool act_on(WrapperState& state, DeliveryInHand& in_hand, const Delivery& delivery) {
  for (const auto& line : delivery.log) state.log().line(line);
  switch (delivery.kind) {
    case DeliveryKind::Signoff:
      if (!delivery.ran) state.psyche().final_session(delivery.text);
      in_hand.final_run_ended(delivery.text);
      return false;
    case DeliveryKind::EchoCommune:
      // Started twice after a kill, the summariser finds the window taken:
      // its runs take turns and move the commune cursor.
      state.fire_echo_commune_force(delivery.echo->prior_session, delivery.echo->forward_to_self,
                                    delivery.echo->source);
      in_hand.done(delivery.text);
      return true;
    case DeliveryKind::FileDrop:
      if (delivery.ran || state.process_file_drop(delivery.drop->kind, delivery.drop->path) ==
                              FileDropOutcome::BreakLoop) {
        in_hand.final_run_ended(delivery.text);
        state.log().line("file_drop signoff teardown — breaking inner-poll loop");
        return false;
      }
      // A file already consumed is gone, and is not run again.
      in_hand.done(delivery.text);
      return true;
    case DeliveryKind::Pulse:
    case DeliveryKind::Message:
      break;
  }
  if (!answer_delivery(state, in_hand, delivery)) return false;
  return common::vellary::is_ready(state.psyche_id());
}

}  // namespace live::wrapper
