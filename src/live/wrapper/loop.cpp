// The wrapper's loop: start, then pass after pass one inner poll and the
// dispatch of what it printed.

#include <unistd.h>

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
#include "live/control_messages.h"
#include "common/test_overrides.h"
#include "live/wrapper.h"
#include "live/wrapper/claude.h"
#include "live/wrapper/lifecycle.h"
#include "live/wrapper/orphan.h"
#include "vell/poll.h"
#include "vell/send.h"

namespace live::wrapper {

using common::text::trim_whitespace;

namespace {

constexpr std::string_view PSYCHE_SUFFIX = "-psyche";

bool is_pulse(std::string_view output) {
  size_t start = 0;
  while (start <= output.size()) {
    size_t end = output.find('\n', start);
    if (end == std::string_view::npos) end = output.size();
    if (trim_whitespace(output.substr(start, end - start)).starts_with("PULSE_TRIGGER")) return true;
    start = end + 1;
  }
  return false;
}

// The delivery goes back into the psyche's spool as the one line the poll
// printed: a single-line envelope, which the next poll prints the same.
void keep_for_next_wrapper(const WrapperState& state, std::string_view output) {
  std::string line(trim_whitespace(output));
  auto kept = common::spool::spool_message(state.psyche_id, "", line,
                                           common::vellary::vellary_dir());
  state.log(kept ? "stopped during a run: the delivery waits in the spool for the next wrapper"
                 : "stopped during a run: the delivery could not be kept: " + kept.error().message);
}

// Hands the wrapper over to the newer binary on offer, if any. The hand-off
// comes back only when its successor did not start: then true, and the
// wrapper carries on as itself.
bool hand_off_if_offered(WrapperState& state, bool from_defer) {
  auto target = common::handoff::handoff_available();
  if (!target) return false;
  std::string who = from_defer ? "HANDOFF wrapper (from defer): " : "HANDOFF wrapper: ";
  state.log(who + (from_defer ? "target=" : "new target=") + target->string());
  state.perform_wrapper_handoff(*target);
  state.log(who + "spawn failed, continuing as self");
  return true;
}

// Runs the session on what the poll printed and sends its answer on. False
// when a stop came during the run: the delivery then waits for the next
// wrapper, and this one ends.
bool answer_delivery(WrapperState& state, std::string_view output) {
  bool pulse = is_pulse(output);
  auto [reply, code] = state.resume_session_with_exit(output);
  // A stop ends the run it came in: a message in hand waits for the next
  // wrapper instead of being lost with it.
  if (stop_requested() && code != 0 && !pulse) {
    keep_for_next_wrapper(state, output);
    return false;
  }
  // A run that failed walks the recovery's tiers, whatever it carried; a
  // pulse also when it got no answer.
  if (code != 0 || (!reply && pulse)) {
    auto recovered = state.handle_pulse_trigger_recovery(output);
    if (recovered) {
      reply = std::move(recovered);
    } else if (code != 0) {
      state.tell_self_run_failed("resume");
    }
  }
  if (reply) state.deliver_markers(output, *reply);
  state.write_due_session_row();
  return true;
}

// After `empty` empty polls in a row: whether the loop polls again.
bool poll_again_after_empty(const WrapperState& state, uint32_t empty) {
  state.log("poll returned empty stdout (consecutive_empty=" + std::to_string(empty) + "/" +
            std::to_string(MAX_CONSECUTIVE_EMPTY_EXITS) +
            ", re-checking ready file and re-arming)");
  if (empty >= MAX_CONSECUTIVE_EMPTY_EXITS) {
    state.log("poll returned empty stdout too many times in a row, exiting loop as safety backstop");
    return false;
  }
  if (!common::vellary::is_ready(state.psyche_id)) {
    state.log("ready file gone after empty poll, exiting");
    return false;
  }
  return true;
}

}  // namespace

std::optional<PollOutput> WrapperState::poll_psyche() {
  uint64_t interval = select_pulse_period();
  auto cmd = common::process::command(exe.string(),
                                      common::child_argv::psyche_poll_argv(psyche_id, interval));
  cmd.env = {{common::handoff::UNDER_WRAPPER_ENV, "1"}};
  // A poll that deferred to a hand-off we cannot make would return at once,
  // empty, on every pass, and end the wrapper after three.
  if (handoff_failed_) cmd.env.emplace_back(common::handoff::HANDOFF_CHILD_ENV, "1");
  // The poll may wait a whole pulse period, or for ever with period 0: the
  // end of the Self's session (its process, or its `ready`) ends it cleanly,
  // so that the orphan check of the next pass comes at once.
  auto self = common::types::read_info_at(common::vellary::perch_dir(self_id));
  auto session = common::process::watch_process(self && self->parent_pid ? *self->parent_pid : 0);
  common::process::Watch watch{.fd = session.get(),
                               .ended = [this] { return orphan::self_is_gone(self_id); }};
  auto out = run_child(cmd, &watch);
  if (!out) {
    log("poll spawn FAILED: " + out.error().message());
    return std::nullopt;
  }
  if (out->watch_ended) log("Self gone while the inner poll waited, poll ended");
  log("poll exited code=" + std::to_string(out->status.code) +
      (out->status.signal ? " signal=" + std::to_string(out->status.signal) : std::string()) +
      " stderr=" + std::string(trim_whitespace(common::utf8::lossy(out->err))));
  return PollOutput{out->status.code, common::utf8::lossy(out->out), out->watch_ended};
}

void WrapperState::deliver_markers(std::string_view output, std::string_view reply) {
  auto parsed = claude::parse_markers(reply);
  for (const auto& name : parsed.unclosed) {
    log("[MARKER] [" + name + "] without [/" + name + "]; ignored");
  }
  for (const auto& marker : parsed.markers) {
    if (marker.type == claude::MarkerType::Unknown) {
      log("[MARKER] unknown type " + marker.name + "; not sent");
      continue;
    }
    std::string target = self_id;
    if (marker.type == claude::MarkerType::Reply) {
      // Echo-commune envelopes carry the psyche's own id as their sender:
      // answering there would feed the psyche to itself. Nor does a psyche
      // answer another psyche: two that always answer would run each
      // other's `claude` without end.
      auto sender = common::event_line::parse_event_from_attr(output);
      if (sender && !sender->ends_with(PSYCHE_SUFFIX) &&
          common::id_validate::validate_id(*sender)) {
        target = *sender;
      }
    }
    log("[MARKER] " + marker.name + " -> " + target + " (" + std::to_string(marker.content.size()) +
        " bytes)");
    vell::send::deliver_body(target, psyche_id, marker.content);  // never raises
  }
}

int WrapperState::run() {
  log("wrapper started gen=" + std::to_string(gen) + " session=" + session_name +
      " handoff_hydrated=" + (hydrated_from_handoff ? "true" : "false"));
  if (hydrated_from_handoff) {
    log("HANDOFF: skipping init_session, rehydrated from wrapper-state.json");
  } else {
    init_session();
    // A successor that found no session to carry on has a new one, and no
    // starter waits to write its boot row.
    if (started_by_handoff()) emit_inwrapper_boot(self_id, session_uuid);
  }
  // After a hand-over the gap may hold a real signoff, sent to this psyche.
  if (!hydrated_from_handoff) lifecycle::drain_stale_init_signoffs(*this);

  uint32_t empty = 0;
  auto fresh_limit = std::chrono::seconds(common::test_overrides::fresh_session_secs());
  while (!stop_requested()) {
    reap_detached();
    write_due_session_row();  // after a file drop's run
    ++iteration;
    log("poll iteration " + std::to_string(iteration) + " starting");
    if (orphan::check_orphan(*this)) {
      log("orphan confirmed, breaking inner-poll loop");
      break;
    }
    if (stop_requested()) break;
    fire_echo_commune_if_due();
    handoff_failed_ = hand_off_if_offered(*this, false);
    bool ready_now = common::vellary::is_ready(psyche_id);
    log(std::string("ready file exists: ") + (ready_now ? "true" : "false"));
    if (!ready_now) {
      log("ready file gone before poll, exiting");
      break;
    }
    if (Clock::now() - last_fresh_launch > fresh_limit) {
      log("24h daily refresh: starting fresh session (re-injecting psyche.md)");
      init_session();
      emit_inwrapper_boot(self_id, session_uuid);
    }
    auto polled = poll_psyche();
    if (!polled) break;
    if (stop_requested()) break;
    // Not an empty poll of a broken executable: the next pass's orphan check.
    if (polled->self_ended && trim_whitespace(polled->out).empty()) continue;
    if (polled->exit_code == vell::poll::HANDOFF_DEFER_EXIT_CODE) {
      log("poll signaled HANDOFF_DEFER (exit=2) — running wrapper handoff");
      if (hand_off_if_offered(*this, true)) {
        handoff_failed_ = true;
      } else {
        log("HANDOFF wrapper (from defer): handoff_available now None — race? continuing");
      }
    }
    const std::string& output = polled->out;
    if (trim_whitespace(output).empty()) {
      if (poll_again_after_empty(*this, ++empty)) continue;
      break;
    }
    empty = 0;
    log("poll returned " + std::to_string(output.size()) + " bytes");

    if (live::control_messages::is_init_signoff_envelope(output)) {
      final_session(output);
      break;
    }
    if (handle_fire_echo_commune_arm(*this, output)) continue;
    auto drop = handle_file_drop_arm(*this, output);
    if (drop == FileDropOutcome::Continue) continue;
    if (drop == FileDropOutcome::BreakLoop) {
      log("file_drop signoff teardown — breaking inner-poll loop");
      break;
    }
    if (!answer_delivery(*this, output)) break;
    if (!common::vellary::is_ready(psyche_id)) break;
  }
  cleanup();
  return 0;
}

int run_psyche_wrapper(const std::string& self_id, uint64_t period, uint32_t gen,
                       const std::string& session_name) {
  // The psyche's id must be a valid perch id as well.
  if (!common::id_validate::validate_id(self_id) ||
      !common::id_validate::validate_id(self_id + "-psyche")) {
    std::fprintf(stderr, "INVALID_ID:%s\n", self_id.c_str());
    return 1;
  }
  install_stop_handlers();
  auto state = WrapperState::create(self_id, period, gen, session_name);
  return state.run();
}

}  // namespace live::wrapper
