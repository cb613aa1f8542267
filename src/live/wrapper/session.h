#pragma once

// The psyche's `claude` session and its runs: the fresh session, the resumed
// run on each delivery, the final run on a signoff, and the recovery of a
// delivery left unanswered. The session (its uuid, the wrapper generation and
// the time of its fresh launch) is what the hand-over record carries to a
// successor wrapper. Defined in psyche/: the runs, and what the Self is told
// of those that fail.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/process.h"
#include "live/wrapper/log.h"
#include "live/wrapper/outbox.h"
#include "live/wrapper_state.h"

namespace live::wrapper {

// How a psyche `claude` run ended.
enum class RunEnd {
  Exited,      // by itself; its exit code says how
  NotStarted,  // it could not be started, or not waited for
  Signalled,   // a signal ended it (from outside, or ours at a stop)
  TimedOut,    // it ran past CLAUDE_RUN_LIMIT and its group was killed
};
struct RunResult {
  std::optional<std::string> reply;  // present when the run printed anything
  int code = -1;                     // its exit code; -1 when it has none
  RunEnd end = RunEnd::NotStarted;
  // It did not end by itself with status 0.
  bool failed() const { return end != RunEnd::Exited || code != 0; }
  // The reply worth sending on: that of a run that ended by itself, with
  // status 0, or with a status other than 0 and a REPLY or NOTIFY marker
  // in it (a failed run's plain text is its error). A run cut short has
  // none.
  [[nodiscard]]
  std::optional<std::string> answer() const;
};

// The bound on one psyche run. A run reads and edits a few context files:
// seconds, a few minutes on a slow model, and Claude Code gives up its own
// retries of an overloaded service within about ten. Past this it hangs, and
// every delivery behind it waits. VELL_TEST_CLAUDE_RUN_SECS in tests.
inline constexpr std::chrono::seconds CLAUDE_RUN_LIMIT{900};
// What is kept of each output of one run: far more than any answer holds
// (a final context is refused past 128 KiB), and a run that floods its
// output costs no more memory than this.
inline constexpr size_t CLAUDE_OUTPUT_LIMIT = size_t{16} << 20;

class PsycheSession {
 public:
  using Clock = std::chrono::steady_clock;

  // No session yet: `init_session` starts one, `carry_on` takes one over.
  // The Self is told of failed runs through `outbox`.
  PsycheSession(std::string self_id, std::string psyche_id, uint32_t gen, WrapperLog log,
                const Outbox& outbox);

  // Carries on the session of a hand-over record.
  void carry_on(std::string session_uuid, uint32_t gen, Clock::time_point last_fresh_launch);
  // The hand-over record of the current session.
  live::wrapper_state::WrapperHandoffState record() const;
  // Publishes the current session in the hand-over record.
  void publish_state();

  const std::string& session_uuid() const { return session_uuid_; }
  uint32_t gen() const { return gen_; }
  Clock::time_point last_fresh_launch() const { return last_fresh_launch_; }

  void init_session();
  // The run on one delivery. The Self's end does not cut it short (it is
  // bounded by CLAUDE_RUN_LIMIT): its answer still goes on, and the orphan
  // road follows. An output cut at CLAUDE_OUTPUT_LIMIT is told to the Self
  // (`MARKERS_CUT:`): markers past it are never seen.
  RunResult resume_session_with_exit(std::string_view message);
  // The sessions.log row of the runs that answered, written once their
  // answer has been sent on.
  void write_due_session_row();
  // The last run, on a signoff envelope; the wrapper stops after it whatever
  // it gave. Its exit status, -1 when it could not be started or waited for.
  int final_session(std::string_view envelope);
  // Tries to get an answer (`RunResult::answer`) to a delivery whose run
  // failed without one (a status other than 0, a signal, its time limit) or
  // to a pulse left unanswered: once more, then with `ccs`, then in a fresh
  // session (unless `claude` could not be started at all). The last run's
  // result; it stops early when the Self is gone or a stop came.
  [[nodiscard]]
  RunResult handle_pulse_trigger_recovery(std::string_view message);
  static void emit_inwrapper_boot(std::string_view agent_id, std::string_view session_uuid);
  // Tells the Self, in a message from its psyche, that the psyche's `run`
  // ("init", "resume", "final") failed, and the cause its last failed run
  // left; only the first time after a run that succeeded, so that a psyche
  // failing at every delivery does not flood its Self, and never for a run
  // that a stop of the wrapper ended.
  void tell_self_run_failed(std::string_view run);

 private:
  // Tells the Self that an answer was cut at CLAUDE_OUTPUT_LIMIT, as the
  // wrapper tells it of markers past their caps.
  void tell_self_output_cut();
  // One run within CLAUDE_RUN_LIMIT; `end` tells how it ended.
  [[nodiscard]]
  std::optional<common::process::Output> run_claude(const std::vector<std::string>& args,
                                                    const std::string& prompt, RunEnd& end);
  // Notes how a `claude` run ended, for `tell_self_run_failed`.
  void note_run_outcome(
      const std::expected<common::process::Output, common::process::Error>& out);

  std::string self_id_;
  std::string psyche_id_;
  WrapperLog log_;
  const Outbox& outbox_;
  std::string session_uuid_;
  uint32_t gen_ = 0;
  Clock::time_point last_fresh_launch_;
  std::string cli_binary_ = "claude";
  std::string last_run_failure_;   // the cause of the last failed run
  bool run_failure_told_ = false;  // since the last run that succeeded
  bool session_row_due_ = false;   // see `write_due_session_row`
};

}  // namespace live::wrapper
