#pragma once

// The psyche wrapper: the background process (`_psyche-wrapper SELF PERIOD
// GEN NAME`) that keeps one live agent's psyche alive around a `claude`
// session. It starts the session (or carries on a predecessor's), then loops:
// one inner `vell poll SELF-psyche ... --once` per pass, whose printed
// delivery is classified once (classify.h) and either acted on here (a
// signoff ends the psyche, an echo-commune request starts the summariser, a
// file drop is consumed) or written to a resumed `claude -p` run; `[REPLY]`
// and `[NOTIFY]` markers of the answer are sent on, from the psyche's perch.
// Every step is logged to HOME/logs/psyche-SELF.log (0600: it holds whole
// prompts and answers).
//
// Calling sequence: `WrapperState::create(...)`, then `run()`, which returns
// the exit status once the loop has ended and clean-up has run. The state
// holds the wrapper's ids and settings and its parts: the log (log.h), the
// outbox of what it sends (outbox.h) and the psyche's `claude` session and
// runs (session.h, defined in psyche/). The loop's passes (loop.cpp) keep
// their own counts and the delivery in hand (in_hand.h).
//
// The other parts live beside this header: `classify` (what kind of
// delivery), `dispatch` (what the loop does with it), `claude` (command
// lines, prompt, answer and markers), `echo_fire` (the echo-commune gate),
// `file_drop`, `lifecycle` (stale signoff drain, clock conversions),
// `orphan` (the Self's end), `wrapper_process` (finding, starting and
// ending a wrapper from outside).

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/proc.h"
#include "common/process.h"
#include "live/wrapper/log.h"
#include "live/wrapper/outbox.h"
#include "live/wrapper/session.h"

namespace live::wrapper {

inline constexpr uint32_t MAX_CONSECUTIVE_EMPTY_EXITS = 3;
// The waits between inner polls that failed on a store that takes no writes
// (full, read-only, failing): doubling from the first, up to the last.
inline constexpr std::chrono::seconds FULL_DISK_FIRST_WAIT{1};
inline constexpr std::chrono::seconds FULL_DISK_LONGEST_WAIT{16};

// What the loop does after a file drop was consumed.
enum class FileDropOutcome { Continue, BreakLoop };

struct PollOutput {
  int exit_code = -1;  // -1 when the child ended without one
  std::string out;     // standard output, decoded, untrimmed
  std::string err;     // standard error, decoded
  bool self_ended = false;  // ended early because the Self was gone
};

// The wrapper's ids and settings, its parts, and its operations that the
// loop's steps call.
class WrapperState final {
 public:
  using Clock = std::chrono::steady_clock;

  // Builds the state of a wrapper of `self_id` (already validated). With
  // ZEK_WRAPPER_HANDOFF=1 a valid hand-over record is consumed and its
  // session carried on (and the record published again); otherwise an old
  // record is removed, so that nobody reads a dead session from it.
  static WrapperState create(std::string self_id, uint64_t period, uint32_t gen,
                             std::string session_name);
  // Its parts refer to each other: it stays where it was built.
  WrapperState(const WrapperState&) = delete;
  WrapperState& operator=(const WrapperState&) = delete;

  // The wrapper's whole life after construction; the exit status.
  int run();

  const std::string& self_id() const { return self_id_; }
  const std::string& psyche_id() const { return psyche_id_; }
  const WrapperLog& log() const { return log_; }
  Outbox& outbox() { return outbox_; }
  PsycheSession& psyche() { return psyche_; }
  bool hydrated_from_handoff() const { return hydrated_from_handoff_; }
  // What the wrapper starts of its own: the inner poll, the summariser.
  const std::filesystem::path& exe() const { return exe_; }
  void use_exe(std::filesystem::path exe) { exe_ = std::move(exe); }

  // One inner poll, its pulse from `select_pulse_period`; nothing when it
  // could not be started. `no_defer`: the offered hand-off could not be
  // started, so the poll polls instead of deferring to it.
  [[nodiscard]]
  std::optional<PollOutput> poll_psyche(bool no_defer);
  // The pulse of the next inner poll: the one-shot override when there is
  // one (it is then spent), else the configured period.
  uint64_t select_pulse_period();
  std::optional<uint64_t> next_pulse_override() const { return next_pulse_override_; }
  void override_next_pulse(uint64_t secs) { next_pulse_override_ = secs; }

  // The summariser, detached: on cadence when the echo-commune gate is open
  // (echo_fire.h), or at once on a request.
  void fire_echo_commune_if_due();
  void fire_echo_commune_force(const std::string& prior_uuid, bool forward_to_self,
                               const std::string& source);
  // Reaps the detached children (summarisers) that have ended.
  void reap_detached();
  [[nodiscard]]
  FileDropOutcome process_file_drop(const std::string& kind, const std::string& path);
  void perform_wrapper_handoff(const std::filesystem::path& target);

 private:
  WrapperState(std::string self_id, uint64_t period, uint32_t gen, std::string session_name);

  // The session started, or carried on; stale signoffs drained.
  void start();
  void fire_echo_commune_inner(const std::string& session_uuid, bool force, bool forward_to_self);
  void cleanup();

  std::string self_id_;
  std::string psyche_id_;
  uint64_t period_ = 0;
  std::string session_name_;
  WrapperLog log_;
  Outbox outbox_;
  PsycheSession psyche_;  // tells the Self through `outbox_`
  std::filesystem::path exe_;
  std::optional<uint64_t> next_pulse_override_;
  bool hydrated_from_handoff_ = false;
  std::vector<pid_t> detached_;
  // Drop files refused so far, each named in the log once.
  std::set<std::string> refused_drops_;
};

// What the wrapper adds to each prompt on its own: the alarms of `self_id`
// still to come, as a passive-context block; empty when there are none.
std::string compose_passive_context(std::string_view self_id);

// A message as the passive context lists it: between double quotes, with
// backslash escapes for the quote, the backslash, tab, CR, LF and NUL, and
// `\u{hex}` for controls, format characters and combining marks.
std::string quoted_literal(std::string_view message);

// Runs `cmd` to its end, or its `time_limit`, or until `watch` ends it.
// While it runs, a stop of the wrapper (SIGTERM or SIGINT, caught by
// `common::process::catch_stop_signals_passing_on`) stops the child's
// process group first.
[[nodiscard]]
std::expected<common::process::Output, common::process::Error> run_child(
    const common::process::Command& cmd, const common::process::Watch* watch = nullptr);
// A watch for `run_child` that ends the child once the Self of `self_id` is
// gone: on the end of its session's process (a pidfd), and every second.
class SelfWatch {
 public:
  explicit SelfWatch(const std::string& self_id);
  SelfWatch(const SelfWatch&) = delete;
  SelfWatch& operator=(const SelfWatch&) = delete;
  const common::process::Watch* get() const { return &watch_; }

 private:
  common::proc::Pidfd session_;
  common::process::Watch watch_;
};

// Whether `polled` failed, empty, on a store that takes no writes for now:
// its status says so (vell/poll/wrapper_contract.h); its error line is
// never read. No sign of a broken executable, so it does not count toward
// the empty polls that end the loop.
bool failed_on_the_store(const PollOutput& polled);
// Waits before the next try after the `tries`-th poll in a row that failed
// on the store, doubling from FULL_DISK_FIRST_WAIT up to
// FULL_DISK_LONGEST_WAIT; a stop or the Self's end cuts it short (the next
// pass sees either).
void back_off_for_the_store(const WrapperState& state, uint32_t tries);

// Whether this wrapper was started by a hand-off (ZEK_WRAPPER_HANDOFF=1).
bool started_by_handoff();

// `_psyche-wrapper`: an invalid SELF_ID gives "INVALID_ID:" and status 1.
int run_psyche_wrapper(const std::string& self_id, uint64_t period, uint32_t gen,
                       const std::string& session_name);

}  // namespace live::wrapper
