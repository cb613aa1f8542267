// The wrapper's loop: its start, then pass after pass the same steps, in
// order: catch up on what earlier passes left (summarisers, a session row,
// kept markers); look before polling (the Self's end, the echo-commune
// gate, a hand-off on offer, the psyche's `ready`, the daily refresh); take
// the pass's delivery, the one left in hand or else the inner poll's; act on
// it. After the loop, a Self left without its psyche is told, and the
// wrapper cleans up.

#include <expected>

#include "common/handoff.h"
#include "common/id_validate.h"
#include "common/test_overrides.h"
#include "common/text.h"
#include "common/try.h"
#include "common/vellary/liveness.h"
#include "common/vellary/names.h"
#include "live/wrapper.h"
#include "live/wrapper/classify.h"
#include "live/wrapper/dispatch.h"
#include "live/wrapper/in_hand.h"
#include "live/wrapper/lifecycle.h"
#include "live/wrapper/orphan.h"
#include "vell/poll/wrapper_contract.h"

namespace live::wrapper {

using common::text::trim_ascii_white_space;

namespace {

// What a pass does when it has no delivery to act on.
enum class NoDelivery { NextPass, EndLoop };

// What the passes of one loop keep from one to the next.
class Passes {
 public:
  explicit Passes(WrapperState& state)
      : state_(state),
        in_hand_(state.psyche_id(), state.log(), state.outbox(), state.hydrated_from_handoff()),
        fresh_limit_(common::test_overrides::fresh_session_secs()) {}

  // The steps of a pass, in order. First what earlier passes left: ended
  // summarisers reaped, a file drop's session row, kept markers sent again.
  void catch_up();
  // The looks before the poll: the Self's end, the echo-commune gate, a
  // hand-off on offer, the psyche's `ready`, the daily refresh. False when
  // the loop ends.
  [[nodiscard]]
  bool ready_for_a_poll();
  // The delivery left in hand, else the inner poll's, classified; else what
  // the pass does without one.
  [[nodiscard]]
  std::expected<Delivery, NoDelivery> next_delivery();
  // False when the loop ends (dispatch.h).
  [[nodiscard]]
  bool act_on(const Delivery& delivery) {
    return live::wrapper::act_on(state_, in_hand_, delivery);
  }

  // After the loop: a Self left without its psyche hears of it, as from the
  // Spine.
  void tell_self_if_given_up();
  // After the clean-up: the record of the delivery that ended the loop goes.
  void finish() { in_hand_.wrapper_ended(); }

 private:
  void log(std::string_view line) const { state_.log().line(line); }
  void refresh_if_a_day_old();
  [[nodiscard]]
  bool hand_off_if_offered(bool from_defer);
  [[nodiscard]]
  std::expected<std::string, NoDelivery> poll();
  [[nodiscard]]
  std::expected<void, NoDelivery> take_output(std::string_view output);
  [[nodiscard]]
  bool poll_again_after_empty();

  WrapperState& state_;
  DeliveryInHand in_hand_;
  std::optional<Delivery> kept_;  // taken from the hand this pass
  std::chrono::seconds fresh_limit_;
  uint32_t iteration_ = 0;
  uint32_t empty_ = 0;        // empty polls in a row
  uint32_t store_tries_ = 0;  // polls in a row that failed on the store
  // The offered hand-off could not be started: the inner poll then polls
  // instead of deferring to it, until the offer is gone or taken.
  bool handoff_failed_ = false;
  // Why the loop ended while the Self may still want its psyche, if it did.
  std::optional<std::string> gave_up_;
};

void Passes::catch_up() {
  state_.reap_detached();
  state_.psyche().write_due_session_row();
  state_.outbox().retry_kept_markers();
}

bool Passes::ready_for_a_poll() {
  log("poll iteration " + std::to_string(++iteration_) + " starting");
  // A delivery in hand that ends the wrapper is all that is left to do: the
  // looks could only add a second final session (the orphan road's).
  kept_ = in_hand_.take();
  if (kept_ && ends_the_wrapper(*kept_)) return true;
  if (orphan::check_orphan(state_)) {
    log("orphan confirmed, breaking inner-poll loop");
    return false;
  }
  if (common::process::stop_requested()) return false;
  state_.fire_echo_commune_if_due();
  handoff_failed_ = hand_off_if_offered(false);
  bool ready = common::vellary::is_ready(state_.psyche_id());
  log(std::string("ready file exists: ") + (ready ? "true" : "false"));
  if (!ready) {
    log("ready file gone before poll, exiting");
    return false;
  }
  refresh_if_a_day_old();
  return true;
}

void Passes::refresh_if_a_day_old() {
  PsycheSession& psyche = state_.psyche();
  if (WrapperState::Clock::now() - psyche.last_fresh_launch() <= fresh_limit_) return;
  log("24h daily refresh: starting fresh session (re-injecting psyche.md)");
  psyche.init_session();
  PsycheSession::emit_inwrapper_boot(state_.self_id(), psyche.session_uuid());
}

// Hands the wrapper over to the newer binary on offer, if any. The hand-off
// comes back only when its successor did not start: then true, and the
// wrapper carries on as itself.
bool Passes::hand_off_if_offered(bool from_defer) {
  auto target = common::handoff::handoff_available();
  if (!target) return false;
  std::string who = from_defer ? "HANDOFF wrapper (from defer): " : "HANDOFF wrapper: ";
  log(who + (from_defer ? "target=" : "new target=") + target->string());
  state_.perform_wrapper_handoff(*target);
  log(who + "spawn failed, continuing as self");
  return true;
}

std::expected<Delivery, NoDelivery> Passes::next_delivery() {
  std::optional<Delivery> kept = std::exchange(kept_, std::nullopt);
  if (!kept) {
    TRY_ASSIGN(std::string output, poll());
    TRY(take_output(output));
    return classify(std::move(output));
  }
  if (common::process::stop_requested()) return std::unexpected(NoDelivery::EndLoop);
  TRY(take_output(kept->text));
  return std::move(*kept);
}

// What the inner poll printed, when the pass goes on with it.
std::expected<std::string, NoDelivery> Passes::poll() {
  std::optional<PollOutput> polled = state_.poll_psyche(handoff_failed_);
  if (!polled) {
    gave_up_ = "its inner poll could not be started";
    return std::unexpected(NoDelivery::EndLoop);
  }
  if (common::process::stop_requested()) return std::unexpected(NoDelivery::EndLoop);
  // Not an empty poll of a broken executable: the next pass's orphan check.
  if (polled->self_ended && trim_ascii_white_space(polled->out).empty()) {
    return std::unexpected(NoDelivery::NextPass);
  }
  if (failed_on_the_store(*polled)) {
    back_off_for_the_store(state_, ++store_tries_);
    return std::unexpected(NoDelivery::NextPass);
  }
  if (polled->exit_code == vell::poll::HANDOFF_DEFER_EXIT_CODE) {
    log("poll signaled HANDOFF_DEFER (exit=2) — running wrapper handoff");
    if (hand_off_if_offered(true)) {
      handoff_failed_ = true;
    } else {
      log("HANDOFF wrapper (from defer): handoff_available now None — race? continuing");
    }
  }
  return std::move(polled->out);
}

// The pass's output, from the poll or kept in hand: it ends a run of polls
// that failed on the store; an empty one counts toward the backstop.
std::expected<void, NoDelivery> Passes::take_output(std::string_view output) {
  store_tries_ = 0;
  if (trim_ascii_white_space(output).empty()) {
    ++empty_;
    return std::unexpected(poll_again_after_empty() ? NoDelivery::NextPass : NoDelivery::EndLoop);
  }
  empty_ = 0;
  log("poll returned " + std::to_string(output.size()) + " bytes");
  return {};
}

// After `empty_` empty polls in a row: whether the loop polls again. The
// backstop is a give-up.
bool Passes::poll_again_after_empty() {
  log("poll returned empty stdout (consecutive_empty=" + std::to_string(empty_) + "/" +
      std::to_string(MAX_CONSECUTIVE_EMPTY_EXITS) + ", re-checking ready file and re-arming)");
  if (empty_ >= MAX_CONSECUTIVE_EMPTY_EXITS) {
    log("poll returned empty stdout too many times in a row, exiting loop as safety backstop");
    gave_up_ = std::to_string(MAX_CONSECUTIVE_EMPTY_EXITS) + " empty inner polls in a row";
    return false;
  }
  if (!common::vellary::is_ready(state_.psyche_id())) {
    log("ready file gone after empty poll, exiting");
    return false;
  }
  return true;
}

void Passes::tell_self_if_given_up() {
  const std::string& self = state_.self_id();
  if (!gave_up_ || common::process::stop_requested() || orphan::self_is_gone(self)) return;
  // The words of the Spine's notice to a Self (the Spine watches wrappers,
  // so its header is not ours to include): a form that holds where the
  // executable's path has a blank.
  std::string text = "PSYCHE_DEAD: " + state_.psyche_id() + " (its wrapper gave up: " +
                     *gave_up_ + "; run \"$VELL\" live revive -- \"" + self + "\")";
  auto told = state_.outbox().tell_self(text);
  log(told ? "told " + self + ": " + text : "could not tell " + self + ": " + told.error());
}

}  // namespace

void WrapperState::start() {
  log_.line("wrapper started gen=" + std::to_string(psyche_.gen()) + " session=" + session_name_ +
            " handoff_hydrated=" + (hydrated_from_handoff_ ? "true" : "false"));
  if (hydrated_from_handoff_) {
    log_.line("HANDOFF: skipping init_session, rehydrated from wrapper-state.json");
  } else {
    psyche_.init_session();
    // A successor that found no session to carry on has a new one, and no
    // starter waits to write its boot row.
    if (started_by_handoff()) PsycheSession::emit_inwrapper_boot(self_id_, psyche_.session_uuid());
    // Only at a cold start: after a hand-over the gap may hold a real
    // signoff, sent to this psyche.
    lifecycle::drain_stale_init_signoffs(*this);
  }
  // Writers killed midway left these; nobody writes the file now.
  vell::poll::in_hand::remove_leftovers(psyche_id_);
}

int WrapperState::run() {
  start();
  Passes passes(*this);
  while (!common::process::stop_requested()) {
    passes.catch_up();
    if (!passes.ready_for_a_poll()) break;
    auto delivery = passes.next_delivery();
    if (!delivery && delivery.error() == NoDelivery::NextPass) continue;
    if (!delivery || !passes.act_on(*delivery)) break;
  }
  passes.tell_self_if_given_up();
  cleanup();
  passes.finish();
  return 0;
}

int run_psyche_wrapper(const std::string& self_id, uint64_t period, uint32_t gen,
                       const std::string& session_name) {
  // The psyche's id must be a valid perch id as well.
  if (!common::id_validate::validate_id(self_id) ||
      !common::id_validate::validate_id(common::vellary::psyche_id_of(self_id))) {
    std::fprintf(stderr, "INVALID_ID:%s\n", self_id.c_str());
    return 1;
  }
  common::process::catch_stop_signals_passing_on();
  auto state = WrapperState::create(self_id, period, gen, session_name);
  return state.run();
}

}  // namespace live::wrapper
