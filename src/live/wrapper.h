#pragma once

// The psyche wrapper: the background process (`_psyche-wrapper SELF PERIOD
// GEN NAME`) that keeps one live agent's psyche alive around a `claude`
// session. It starts the session (or carries on a predecessor's), then loops:
// one inner `vell poll SELF-psyche ... --once` per pass, whose printed
// delivery is either acted on here (a signoff ends the psyche, an echo-commune
// request starts the summariser, a file drop is consumed) or written to a
// resumed `claude -p` run; `[REPLY]` and `[NOTIFY]` markers of the answer are
// sent on, from the psyche's perch. Every step is logged to
// HOME/logs/psyche-SELF.log (0600: it holds whole prompts and answers).
//
// Calling sequence: `WrapperState::create(...)`, then `run()`, which returns
// the exit status once the loop has ended and clean-up has run.
//
// The parts live beside this header: `claude` (command lines, prompt, answer
// and markers), `echo_fire` (the echo-commune gate), `lifecycle` (stale
// signoff drain, clock conversions), `orphan` (the Self's end).

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/process.h"

namespace live::wrapper {

inline constexpr uint32_t MAX_CONSECUTIVE_EMPTY_EXITS = 3;

enum class FileDropOutcome { Miss, Continue, BreakLoop };

// What the control-message arm needs of the wrapper.
class FireDispatcher {
 public:
  virtual ~FireDispatcher() = default;
  virtual void dispatch_force(const std::string& prior_uuid, bool forward_to_self,
                              const std::string& source) = 0;
  virtual void log_line(std::string_view message) = 0;
};

// What the file-drop arm needs of the wrapper.
class FileDropDispatcher {
 public:
  virtual ~FileDropDispatcher() = default;
  [[nodiscard]]
  virtual FileDropOutcome dispatch_drop(const std::string& kind, const std::string& path) = 0;
  virtual void log_line(std::string_view message) = 0;
};

// True when the message was a well-formed FIRE_ECHO_COMMUNE_NOW request and
// has been dispatched; a request that fails to parse is logged (by length
// only) and left to the ordinary road.
bool handle_fire_echo_commune_arm(FireDispatcher& dispatcher, std::string_view message);
// `Miss` unless the output is a file-drop event.
[[nodiscard]]
FileDropOutcome handle_file_drop_arm(FileDropDispatcher& dispatcher, std::string_view output);

struct PollOutput {
  int exit_code = -1;  // -1 when the child ended without one
  std::string out;     // standard output, decoded, untrimmed
  bool self_ended = false;  // ended early because the Self was gone
};

class WrapperState final : public FireDispatcher, public FileDropDispatcher {
 public:
  using Clock = std::chrono::steady_clock;

  // Builds the state of a wrapper of `self_id` (already validated). With
  // ZEK_WRAPPER_HANDOFF=1 a valid hand-over record is consumed and its
  // session carried on (and the record published again); otherwise an old
  // record is removed, so that nobody reads a dead session from it.
  static WrapperState create(std::string self_id, uint64_t period, uint32_t gen,
                             std::string session_name);

  // The wrapper's whole life after construction; the exit status.
  int run();

  // --- The wrapper log.
  void log(std::string_view message) const;
  void log_block(std::string_view header, std::string_view text) const;
  void log_line(std::string_view message) override { log(message); }

  // --- Steps of the loop.
  [[nodiscard]]
  std::optional<PollOutput> poll_psyche();
  uint64_t select_pulse_period();
  std::string compose_passive_context() const;
  void fire_echo_commune_if_due();
  void fire_echo_commune_inner(const std::string& session_uuid, bool force, bool forward_to_self);
  void fire_echo_commune_force(const std::string& prior_uuid, bool forward_to_self,
                               const std::string& source);
  void dispatch_force(const std::string& prior_uuid, bool forward_to_self,
                      const std::string& source) override {
    fire_echo_commune_force(prior_uuid, forward_to_self, source);
  }
  [[nodiscard]]
  FileDropOutcome dispatch_drop(const std::string& kind, const std::string& path) override {
    return process_file_drop(kind, path);
  }
  [[nodiscard]]
  FileDropOutcome process_file_drop(const std::string& kind, const std::string& path);
  // Sends each marker of `reply` on: REPLY to the delivery's sender (else
  // the Self, and the Self too when the sender is a psyche), NOTIFY to the
  // Self, both from the psyche.
  void deliver_markers(std::string_view output, std::string_view reply);
  void perform_wrapper_handoff(const std::filesystem::path& target);
  void cleanup();
  // Reaps the detached children (summarisers) that have ended.
  void reap_detached();

  // --- `claude` runs (claude/runs.cpp).
  void init_session();
  std::pair<std::optional<std::string>, int> resume_session_with_exit(std::string_view message);
  [[nodiscard]]
  std::optional<std::string> resume_session_checked(std::string_view message);
  // The sessions.log row of the runs that answered, written once their
  // answer has been sent on.
  void write_due_session_row();
  // The last run, on a signoff envelope; the wrapper stops after it whatever
  // it gave. Its exit status, -1 when it could not be started or waited for.
  int final_session(std::string_view envelope);
  // Tries to get an answer to a delivery whose run failed (a status other
  // than 0) or to a pulse left unanswered; its answer, if any.
  [[nodiscard]]
  std::optional<std::string> handle_pulse_trigger_recovery(std::string_view message);
  static void emit_inwrapper_boot(std::string_view agent_id, std::string_view session_uuid);
  // Tells the Self, in a message from its psyche, that the psyche's `run`
  // ("init", "resume", "final") failed, and the cause its last failed run
  // left; only the first time after a run that succeeded, so that a psyche
  // failing at every delivery does not flood its Self.
  void tell_self_run_failed(std::string_view run);

  // --- The record, in its declared order.
  std::string self_id;
  std::string psyche_id;
  std::string session_uuid;
  uint64_t period = 0;
  uint32_t gen = 0;
  std::string session_name;
  uint32_t iteration = 0;
  std::filesystem::path log_path;
  std::filesystem::path exe;
  std::string cli_binary = "claude";
  Clock::time_point last_fresh_launch;
  std::optional<uint64_t> next_pulse_override;
  bool hydrated_from_handoff = false;

 private:
  WrapperState() = default;
  // Publishes the current session in the hand-over record.
  void publish_state();
  [[nodiscard]]
  std::optional<common::process::Output> run_claude(const std::vector<std::string>& args,
                                                    const std::string& prompt);

  // Notes how a `claude` run ended, for `tell_self_run_failed`.
  void note_run_outcome(
      const std::expected<common::process::Output, common::process::Error>& out);

  std::vector<pid_t> detached_;
  std::string last_run_failure_;   // the cause of the last failed run
  bool run_failure_told_ = false;  // since the last run that succeeded
  bool session_row_due_ = false;  // see `write_due_session_row`
  // The offered hand-off could not be started: the inner poll then polls
  // instead of deferring to it, until the offer is gone or taken.
  bool handoff_failed_ = false;
};

// A message as the passive context lists it: between double quotes, with
// backslash escapes for the quote, the backslash, tab, CR, LF and NUL, and
// `\u{hex}` for controls, format characters and combining marks.
std::string quoted_literal(std::string_view message);

// The running executable; " (deleted)" dropped when it was replaced in place.
std::filesystem::path current_exe();

// Runs `cmd` to its end with no time limit (or until `watch` ends it). While
// it runs, SIGTERM or SIGINT to the wrapper stops the child's process group
// first.
[[nodiscard]]
std::expected<common::process::Output, common::process::Error> run_child(
    const common::process::Command& cmd, const common::process::Watch* watch = nullptr);
// Catches SIGTERM and SIGINT for `run_child` and `stop_requested`.
void install_stop_handlers();
bool stop_requested();

// Whether this wrapper was started by a hand-off (ZEK_WRAPPER_HANDOFF=1).
bool started_by_handoff();

// `_psyche-wrapper`: an invalid SELF_ID gives "INVALID_ID:" and status 1.
int run_psyche_wrapper(const std::string& self_id, uint64_t period, uint32_t gen,
                       const std::string& session_name);

}  // namespace live::wrapper
