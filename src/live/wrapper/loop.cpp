// The wrapper's loop: start, then pass after pass one inner poll and the
// dispatch of what it printed.

#include <unistd.h>

#include <thread>

#include "common/child_argv.h"
#include "common/env.h"
#include "common/event_line.h"
#include "common/handoff.h"
#include "common/id_validate.h"
#include "common/spool.h"
#include "common/text.h"
#include "common/types.h"
#include "common/utf8.h"
#include "common/vellary.h"
#include "common/test_overrides.h"
#include "live/wrapper.h"
#include "live/wrapper/claude.h"
#include "live/wrapper/classify.h"
#include "live/wrapper/lifecycle.h"
#include "live/wrapper/orphan.h"
#include "vell/poll.h"
#include "vell/send.h"

namespace live::wrapper {

using common::text::trim_ascii_white_space;

namespace {

namespace in_hand = vell::poll::in_hand;

// The delivery in hand (vell/poll.h): the inner poll keeps it on disk before
// it takes it, the loop adds the answer and removes it once done with it.
class InHand {
 public:
  explicit InHand(WrapperState& state) : state_(state) {}

  // The answer, so that a kill from here on repeats no run, only the sends.
  void answered(std::string_view delivery, std::string_view answer) {
    auto written = in_hand::keep(state_.psyche_id(), {std::string(delivery), std::string(answer)});
    if (!written) {
      state_.log().line("delivery in hand not kept on disk: " + written.error().message());
    }
  }

  // Done with `delivery`: its file goes. One that cannot go is never taken
  // again by this wrapper, which would only repeat what it did (whether or
  // not the file got the answer).
  void done(std::string_view delivery) {
    if (auto ec = in_hand::forget(state_.psyche_id())) {
      state_.log().line("delivery in hand not removed: " + ec.message());
      stuck_ = std::string(delivery);
    }
  }

  // What an earlier pass or wrapper left in hand, before this pass polls
  // (nothing when there is none). An answered delivery has its markers sent
  // here; a pulse is dropped (every wrapper has pulses of its own), and so is
  // a signoff at a cold start (as the stale ones in the spool are); any other
  // is returned, to be run as this pass's poll output.
  std::optional<PollOutput> take() {
    auto kept = in_hand::read_kept(state_.psyche_id());
    if (!kept) {
      // Unreadable now is unreadable for every later wrapper too.
      state_.log().line("delivery in hand unreadable (" + kept.error() + "); removed");
      (void)in_hand::forget(state_.psyche_id());
      return std::nullopt;
    }
    if (!*kept) return std::nullopt;
    auto& k = **kept;
    if (stuck_ == k.delivery) {
      if (!in_hand::forget(state_.psyche_id())) stuck_.reset();
      return std::nullopt;
    }
    if (k.answer) {
      state_.log().line("delivery in hand was answered: sending its markers");
      state_.deliver_markers(k.delivery, *k.answer);
      done(k.delivery);
      return std::nullopt;
    }
    auto kind = classify(k.delivery).kind;
    bool stale_signoff = kind == DeliveryKind::Signoff && !state_.hydrated_from_handoff();
    if (stale_signoff || kind == DeliveryKind::Pulse) {
      state_.log().line(std::string("delivery in hand was a ") +
                        (stale_signoff ? "stale signoff" : "pulse") + ": dropped");
      done(k.delivery);
      return std::nullopt;
    }
    state_.log().line("delivery in hand not answered yet: running it before the next poll");
    return PollOutput{0, std::move(k.delivery), {}, false};
  }

 private:
  WrapperState& state_;
  std::optional<std::string> stuck_;
};

// The delivery goes back into the psyche's spool as the one line the poll
// printed: a single-line envelope, which the next poll prints the same. One
// the spool refuses stays kept in hand, for the next pass or wrapper.
void keep_for_next_wrapper(const WrapperState& state, InHand& in_hand, std::string_view output) {
  std::string line(trim_ascii_white_space(output));
  auto kept =
      common::spool::spool_message(state.psyche_id(), "", line, common::vellary::vellary_dir());
  if (kept) {
    in_hand.done(output);
    state.log().line("no answer: the delivery waits in the spool for the next wrapper");
  } else {
    state.log().line("no answer: the delivery stays kept in hand for the next wrapper (" +
                     kept.error().message + ")");
  }
}

// Hands the wrapper over to the newer binary on offer, if any. The hand-off
// comes back only when its successor did not start: then true, and the
// wrapper carries on as itself.
bool hand_off_if_offered(WrapperState& state, bool from_defer) {
  auto target = common::handoff::handoff_available();
  if (!target) return false;
  std::string who = from_defer ? "HANDOFF wrapper (from defer): " : "HANDOFF wrapper: ";
  state.log().line(who + (from_defer ? "target=" : "new target=") + target->string());
  state.perform_wrapper_handoff(*target);
  state.log().line(who + "spawn failed, continuing as self");
  return true;
}

// Runs the session on what the poll printed and sends its answer on. False
// when a stop came: the loop ends.
bool answer_delivery(WrapperState& state, InHand& in_hand, std::string_view output, bool pulse) {
  RunResult run = state.psyche().resume_session_with_exit(output);
  std::optional<std::string> answer = run.answer();
  if (answer && run.failed()) {
    state.log().line("[PSYCHE] resume exited " + std::to_string(run.code) +
                     " with an answer: its markers go on, no retry");
  }
  // A run that failed or a pulse left unanswered walks the recovery's tiers,
  // while the wrapper goes on and somebody waits for the answer.
  auto goes_on = [&] { return !stop_requested() && !orphan::self_is_gone(state.self_id()); };
  if (!answer && (run.failed() || pulse) && goes_on()) {
    answer = state.psyche().handle_pulse_trigger_recovery(output).answer();
    if (!answer && run.failed() && goes_on()) state.psyche().tell_self_run_failed("resume");
  }
  if (pulse) {
    if (answer) state.deliver_markers(output, *answer);
  } else if (answer) {
    in_hand.answered(output, *answer);
    state.deliver_markers(output, *answer);
    in_hand.done(output);
  } else if (!goes_on()) {
    // A stop, or the Self gone (the orphan check of the next pass decides):
    // the message waits for whichever wrapper answers it.
    keep_for_next_wrapper(state, in_hand, output);
  } else {
    // Every try failed, and the Self has been told.
    in_hand.done(output);
  }
  state.psyche().write_due_session_row();
  return !stop_requested();
}

// Acts on what the poll printed; false when the loop ends. Only a message is
// kept in hand while it is answered: what the wrapper acts on itself it
// takes once, and a pulse is not worth keeping.
bool act_on(WrapperState& state, InHand& in_hand, const Delivery& delivery,
            std::string_view output) {
  for (const auto& line : delivery.log) state.log().line(line);
  if (delivery.kind != DeliveryKind::Message) in_hand.done(output);
  switch (delivery.kind) {
    case DeliveryKind::Signoff:
      state.psyche().final_session(output);
      return false;
    case DeliveryKind::EchoCommune:
      state.fire_echo_commune_force(delivery.echo->prior_session, delivery.echo->forward_to_self,
                                    delivery.echo->source);
      return true;
    case DeliveryKind::FileDrop:
      if (state.process_file_drop(delivery.drop->kind, delivery.drop->path) ==
          FileDropOutcome::Continue) {
        return true;
      }
      state.log().line("file_drop signoff teardown — breaking inner-poll loop");
      return false;
    case DeliveryKind::Pulse:
    case DeliveryKind::Message:
      break;
  }
  bool pulse = delivery.kind == DeliveryKind::Pulse;
  if (!answer_delivery(state, in_hand, output, pulse)) return false;
  return common::vellary::is_ready(state.psyche_id());
}

// One line for every opening tag of an answer left unclosed, however many.
std::string unclosed_line(const claude::ParsedMarkers& parsed) {
  std::string line = "[MARKER] " + std::to_string(parsed.unclosed) + " opening tag" +
                     (parsed.unclosed == 1 ? "" : "s") + " without a closing tag, ignored:";
  for (const auto& name : parsed.unclosed_names) line += " [" + name + "]";
  if (parsed.more_unclosed_names) line += " ...";
  return line;
}

// A poll that failed, empty, on a store that takes no writes (full,
// read-only, failing): no sign of a broken executable, so it does not count
// toward the empty polls that end the loop.
bool failed_on_the_store(const PollOutput& polled) {
  return polled.exit_code != 0 && polled.exit_code != vell::poll::HANDOFF_DEFER_EXIT_CODE &&
         trim_ascii_white_space(polled.out).empty() && store_takes_no_writes(polled.err);
}

// Waits before the next try after the `tries`-th poll in a row that failed
// on the store, doubling up to the longest wait; a stop or the Self's end
// cuts it short (the next pass sees either).
void back_off_for_the_store(const WrapperState& state, uint32_t tries) {
  auto wait = FULL_DISK_FIRST_WAIT;
  for (uint32_t i = 1; i < tries && wait < FULL_DISK_LONGEST_WAIT; ++i) wait *= 2;
  wait = std::min(wait, FULL_DISK_LONGEST_WAIT);
  state.log().line("poll failed on a store that takes no writes (full, read-only or failing; try " +
                   std::to_string(tries) + "): not counted as empty; next poll in " +
                   std::to_string(wait.count()) + " s");
  using std::chrono::steady_clock;
  auto until = steady_clock::now() + wait;
  auto next_look = steady_clock::now();
  while (steady_clock::now() < until && !stop_requested()) {
    if (steady_clock::now() >= next_look) {
      if (orphan::self_is_gone(state.self_id())) return;
      next_look += std::chrono::seconds(1);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// After `empty` empty polls in a row: whether the loop polls again. The
// backstop is a give-up, which `gave_up` then says.
bool poll_again_after_empty(const WrapperState& state, uint32_t empty,
                            std::optional<std::string>& gave_up) {
  state.log().line("poll returned empty stdout (consecutive_empty=" + std::to_string(empty) + "/" +
                   std::to_string(MAX_CONSECUTIVE_EMPTY_EXITS) +
                   ", re-checking ready file and re-arming)");
  if (empty >= MAX_CONSECUTIVE_EMPTY_EXITS) {
    state.log().line(
        "poll returned empty stdout too many times in a row, exiting loop as safety backstop");
    gave_up = std::to_string(MAX_CONSECUTIVE_EMPTY_EXITS) + " empty inner polls in a row";
    return false;
  }
  if (!common::vellary::is_ready(state.psyche_id())) {
    state.log().line("ready file gone after empty poll, exiting");
    return false;
  }
  return true;
}

}  // namespace

std::optional<PollOutput> WrapperState::poll_psyche() {
  uint64_t interval = select_pulse_period();
  auto cmd = common::process::command(exe_.string(),
                                      common::child_argv::psyche_poll_argv(psyche_id_, interval));
  cmd.env = {{common::handoff::UNDER_WRAPPER_ENV, "1"},
             {vell::poll::WRAPPER_PID_ENV, std::to_string(::getpid())}};
  // A poll that deferred to a hand-off we cannot make would return at once,
  // empty, on every pass, and end the wrapper after three.
  if (handoff_failed_) cmd.env.emplace_back(common::handoff::HANDOFF_CHILD_ENV, "1");
  // The poll may wait a whole pulse period, or for ever with period 0: the
  // end of the Self's session (its process, or its `ready`) ends it cleanly,
  // so that the orphan check of the next pass comes at once.
  SelfWatch watch(self_id_);
  auto out = run_child(cmd, watch.get());
  if (!out) {
    log_.line("poll spawn FAILED: " + out.error().message());
    return std::nullopt;
  }
  if (out->watch_ended) log_.line("Self gone while the inner poll waited, poll ended");
  log_.line("poll exited code=" + std::to_string(out->status.code) +
            (out->status.signal ? " signal=" + std::to_string(out->status.signal) : std::string()) +
            " stderr=" + std::string(trim_ascii_white_space(common::utf8::lossy(out->err))));
  return PollOutput{out->status.code, common::utf8::lossy(out->out), common::utf8::lossy(out->err),
                    out->watch_ended};
}

void WrapperState::deliver_markers(std::string_view output, std::string_view reply) {
  auto parsed = claude::parse_markers(reply);
  if (parsed.unclosed > 0) log_.line(unclosed_line(parsed));
  size_t found = parsed.markers.size();
  auto cut = claude::cap_markers(parsed.markers);
  for (const auto& marker : parsed.markers) {
    if (marker.type == claude::MarkerType::Unknown) {
      log_.line("[MARKER] unknown marker type: " + marker.name);
      continue;
    }
    std::string target = self_id_;
    if (marker.type == claude::MarkerType::Reply) {
      // Echo-commune envelopes carry the psyche's own id as their sender:
      // answering there would feed the psyche to itself. Nor does a psyche
      // answer another psyche: two that always answer would run each
      // other's `claude` without end.
      auto sender = common::event_line::parse_event_from_attr(output);
      if (sender && !common::vellary::is_psyche_id(*sender) &&
          common::id_validate::validate_id(*sender)) {
        target = *sender;
      }
    }
    log_.line("[MARKER] " + marker.name + " to " + target + ": " +
              std::to_string(marker.content.size()) + " chars");
    send_marker(marker.name, target, marker.content);
  }
  if (cut.markers > 0) {
    std::string what = std::to_string(cut.markers) + " of " + std::to_string(found) +
                       " markers (" + std::to_string(cut.bytes) + " bytes)";
    std::string caps = std::to_string(claude::MAX_MARKERS_PER_ANSWER) + " markers and " +
                       std::to_string(claude::MAX_MARKER_BYTES_PER_ANSWER) + " bytes per answer";
    log_.line("[MARKER] cut " + what + ": past the caps of " + caps);
    vell::send::deliver_body(self_id_, psyche_id_,
                             "MARKERS_CUT: " + psyche_id_ + " did not send " + what +
                                 " of one answer, past the caps of " + caps);
  }
}

int WrapperState::run() {
  log_.line("wrapper started gen=" + std::to_string(psyche_.gen()) + " session=" + session_name_ +
            " handoff_hydrated=" + (hydrated_from_handoff_ ? "true" : "false"));
  if (hydrated_from_handoff_) {
    log_.line("HANDOFF: skipping init_session, rehydrated from wrapper-state.json");
  } else {
    psyche_.init_session();
    // A successor that found no session to carry on has a new one, and no
    // starter waits to write its boot row.
    if (started_by_handoff()) PsycheSession::emit_inwrapper_boot(self_id_, psyche_.session_uuid());
  }
  // After a hand-over the gap may hold a real signoff, sent to this psyche.
  if (!hydrated_from_handoff_) lifecycle::drain_stale_init_signoffs(*this);

  uint32_t iteration = 0;
  uint32_t empty = 0;
  uint32_t store_tries = 0;
  // Writers killed midway left these; nobody writes the file now.
  in_hand::remove_leftovers(psyche_id_);
  InHand in_hand(*this);
  // Why the loop ended while the Self may still want its psyche, if it did.
  std::optional<std::string> gave_up;
  auto fresh_limit = std::chrono::seconds(common::test_overrides::fresh_session_secs());
  while (!stop_requested()) {
    reap_detached();
    psyche_.write_due_session_row();  // after a file drop's run
    retry_kept_markers();
    ++iteration;
    log_.line("poll iteration " + std::to_string(iteration) + " starting");
    if (orphan::check_orphan(*this)) {
      log_.line("orphan confirmed, breaking inner-poll loop");
      break;
    }
    if (stop_requested()) break;
    fire_echo_commune_if_due();
    handoff_failed_ = hand_off_if_offered(*this, false);
    bool ready_now = common::vellary::is_ready(psyche_id_);
    log_.line(std::string("ready file exists: ") + (ready_now ? "true" : "false"));
    if (!ready_now) {
      log_.line("ready file gone before poll, exiting");
      break;
    }
    if (Clock::now() - psyche_.last_fresh_launch() > fresh_limit) {
      log_.line("24h daily refresh: starting fresh session (re-injecting psyche.md)");
      psyche_.init_session();
      PsycheSession::emit_inwrapper_boot(self_id_, psyche_.session_uuid());
    }
    std::optional<PollOutput> polled = in_hand.take();
    if (!polled) polled = poll_psyche();
    if (!polled) {
      gave_up = "its inner poll could not be started";
      break;
    }
    if (stop_requested()) break;
    // Not an empty poll of a broken executable: the next pass's orphan check.
    if (polled->self_ended && trim_ascii_white_space(polled->out).empty()) continue;
    if (failed_on_the_store(*polled)) {
      back_off_for_the_store(*this, ++store_tries);
      continue;
    }
    store_tries = 0;
    if (polled->exit_code == vell::poll::HANDOFF_DEFER_EXIT_CODE) {
      log_.line("poll signaled HANDOFF_DEFER (exit=2) — running wrapper handoff");
      if (hand_off_if_offered(*this, true)) {
        handoff_failed_ = true;
      } else {
        log_.line("HANDOFF wrapper (from defer): handoff_available now None — race? continuing");
      }
    }
    const std::string& output = polled->out;
    if (trim_ascii_white_space(output).empty()) {
      if (poll_again_after_empty(*this, ++empty, gave_up)) continue;
      break;
    }
    empty = 0;
    log_.line("poll returned " + std::to_string(output.size()) + " bytes");

    if (!act_on(*this, in_hand, classify(output), output)) break;
  }
  // A Self left without its psyche hears of it, as from the Spine.
  if (gave_up && !stop_requested() && !orphan::self_is_gone(self_id_)) {
    // The words of the Spine's notice to a Self (the Spine watches wrappers,
    // so its header is not ours to include): a form that holds where the
    // executable's path has a blank.
    (void)tell_self("PSYCHE_DEAD: " + psyche_id_ + " (its wrapper gave up: " + *gave_up +
                    "; run \"$VELL\" live revive -- \"" + self_id_ + "\")");
  }
  cleanup();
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
  install_stop_handlers();
  auto state = WrapperState::create(self_id, period, gen, session_name);
  return state.run();
}

}  // namespace live::wrapper
