// The psyche's `claude` runs: a fresh session, the resumed run of each
// delivery, the final run on a signoff, and the recovery of an unanswered
// pulse. Each is bounded by CLAUDE_RUN_LIMIT, runs in the tracked store's
// root, with the wrapper's environment less VELL_SESSION_ID (the psyche is
// no perch of its own) plus VELL_SKIP_RESUME=1 (a scripted session: no
// picker block from the session-start hook).

#include <unistd.h>

#include "common/env.h"
#include "common/test_overrides.h"
#include "common/text.h"
#include "common/tracked.h"
#include "common/utf8.h"
#include "common/vellary/home.h"
#include "common/vellary/paths.h"
#include "live/claude_answer.h"
#include "live/context.h"
#include "live/wrapper.h"
#include "live/wrapper/claude.h"
#include "live/wrapper/lifecycle.h"
#include "live/wrapper/orphan.h"

namespace live::wrapper {
namespace fs = std::filesystem;
namespace vellary = common::vellary;

using common::text::trim_ascii_white_space;

namespace {

// Whether `name` names an executable file in a folder of PATH.
bool on_path(std::string_view name) {
  auto path = common::env::get("PATH");
  if (!path) return false;
  size_t start = 0;
  while (start <= path->size()) {
    size_t end = path->find(':', start);
    if (end == std::string::npos) end = path->size();
    std::string dir = path->substr(start, end - start);
    fs::path candidate = fs::path(dir.empty() ? "." : dir) / std::string(name);
    if (::access(candidate.c_str(), X_OK) == 0 && !fs::is_directory(candidate)) return true;
    start = end + 1;
  }
  return false;
}

// A prompt that did not reach `claude` whole is worth knowing when its
// answer makes no sense.
void log_input_failure(const WrapperLog& log, std::string_view step,
                       const common::process::Output& out) {
  if (!out.input_error) return;
  log.line("[STDIN] " + std::string(step) + " write failed: " + out.input_error.message());
}

}  // namespace

std::optional<std::string> RunResult::answer() const {
  if (!reply || end != RunEnd::Exited) return std::nullopt;
  if (code == 0) return reply;
  for (const auto& marker : claude::parse_markers(*reply).markers) {
    if (marker.type != claude::MarkerType::Unknown) return reply;
  }
  return std::nullopt;
}

PsycheSession::PsycheSession(std::string self_id, std::string psyche_id, uint32_t gen,
                             WrapperLog log, const Outbox& outbox)
    : self_id_(std::move(self_id)),
      psyche_id_(std::move(psyche_id)),
      log_(std::move(log)),
      outbox_(outbox),
      gen_(gen),
      last_fresh_launch_(Clock::now()) {}

void PsycheSession::carry_on(std::string session_uuid, uint32_t gen,
                             Clock::time_point last_fresh_launch) {
  session_uuid_ = std::move(session_uuid);
  gen_ = gen;
  last_fresh_launch_ = last_fresh_launch;
}

live::wrapper_state::WrapperHandoffState PsycheSession::record() const {
  return {session_uuid_, gen_, lifecycle::instant_to_epoch(last_fresh_launch_)};
}

void PsycheSession::publish_state() {
  if (auto written = live::wrapper_state::write_wrapper_state(psyche_id_, record()); !written) {
    log_.line("wrapper-state.json write failed: " + written.error().message());
  }
}

std::optional<common::process::Output> PsycheSession::run_claude(
    const std::vector<std::string>& args, const std::string& prompt, RunEnd& end) {
  auto cmd = common::process::command(cli_binary_, args);
  cmd.cwd = vellary::psyche_dir();
  cmd.input = prompt;
  cmd.env_remove = {"VELL_SESSION_ID"};
  cmd.env = {{"VELL_SKIP_RESUME", "1"}};
  auto limit = std::chrono::seconds(
      common::test_overrides::claude_run_secs(static_cast<uint64_t>(CLAUDE_RUN_LIMIT.count())));
  cmd.time_limit = limit;
  cmd.capture_limit = CLAUDE_OUTPUT_LIMIT;
  // A run reads its prompt, answers and ends: anything it leaves behind in
  // its group would live on in the background, unbounded.
  cmd.end_group_on_exit = true;
  auto out = run_child(cmd);
  note_run_outcome(out);
  end = RunEnd::NotStarted;
  if (!out) {
    // A start failure is silent (the callers say what follows); a failed
    // wait is worth a line.
    if (out.error().kind == common::process::Error::Kind::Io) {
      log_.line("[PSYCHE] wait failed: " + out.error().message());
    }
    return std::nullopt;
  }
  if (out->timed_out) {
    end = RunEnd::TimedOut;
    log_.line("[PSYCHE] run passed its limit of " + std::to_string(limit.count()) + " s, killed");
  } else if (out->status.signal != 0) {
    end = RunEnd::Signalled;
    log_.line("[PSYCHE] run ended by signal " + std::to_string(out->status.signal));
  } else {
    end = RunEnd::Exited;
  }
  if (out->out_cut || out->err_cut) {
    log_.line("[PSYCHE] run printed more than " + std::to_string(CLAUDE_OUTPUT_LIMIT) +
              " bytes on its " + (out->out_cut ? "output" : "error output") + "; the rest was dropped");
  }
  out->out = common::utf8::lossy(out->out);
  out->err = common::utf8::lossy(out->err);
  return std::move(*out);
}

void PsycheSession::init_session() {
  std::string uuid = claude::new_session_uuid();
  session_uuid_ = uuid;
  last_fresh_launch_ = Clock::now();
  // Published before `claude` runs, so that the starter finds the new
  // session at once, however long the first run takes.
  publish_state();
  fs::path context = vellary::agent_worktree_path(self_id_) / "live_context.md";
  std::string prompt =
      claude::build_init_prompt(claude::psyche_md_text(), self_id_, context.string());
  log_.line("[INIT] starting fresh session " + uuid + " with " + cli_binary_);
  log_.block("[STDIN] " + std::to_string(prompt.size()) + " bytes to init:", prompt);
  RunEnd end = RunEnd::NotStarted;
  auto out = run_claude(claude::init_args(uuid), prompt, end);
  if (!out) {
    log_.line("[PSYCHE] init: " + cli_binary_ + " could not be started");
    tell_self_run_failed("init");
    return;
  }
  log_input_failure(log_, "init_session", *out);
  if (!trim_ascii_white_space(out->err).empty()) log_.block("[PSYCHE] init stderr:", out->err);
  log_.block("[PSYCHE] init (exit=" + std::to_string(out->status.code) + "):",
             live::claude_answer::extract_reply_text(out->out));
  if (!out->status.success()) tell_self_run_failed("init");
}

RunResult PsycheSession::resume_session_with_exit(std::string_view message) {
  log_.line(claude::message_log_line(message, self_id_));
  std::string prompt = claude::build_prompt(message, compose_passive_context(self_id_));
  log_.block("[STDIN] " + std::to_string(prompt.size()) + " bytes to resume:", prompt);
  RunResult result;
  auto out = run_claude(claude::resume_args(session_uuid_), prompt, result.end);
  if (!out) return result;
  if (out->out_cut) tell_self_output_cut();
  log_input_failure(log_, "resume_session_with_exit", *out);
  result.code = out->status.code;
  std::string shown = std::to_string(result.code);
  if (!trim_ascii_white_space(out->err).empty()) log_.block("[PSYCHE] resume stderr:", out->err);
  if (out->out.empty()) {
    log_.line("[PSYCHE] resume (exit=" + shown + "): (no output)");
    return result;
  }
  result.reply = live::claude_answer::extract_reply_text(out->out);
  log_.block("[PSYCHE] resume (exit=" + shown + "):", *result.reply);
  // The row waits until the reply has gone on: it may cost a git call.
  session_row_due_ = true;
  return result;
}

void PsycheSession::write_due_session_row() {
  if (!session_row_due_) return;
  session_row_due_ = false;
  log_.line("auto-commit: git_commit_context after resume_session_with_exit");
  if (auto row = common::tracked::append_session_entry(self_id_, session_uuid_, "pulse"); !row) {
    log_.line("sessions.log: pulse row not written: " + row.error().display());
  }
}

int PsycheSession::final_session(std::string_view envelope) {
  log_.line("INIT_SIGNOFF detected, firing final context save");
  std::string prompt = claude::build_prompt(envelope, compose_passive_context(self_id_));
  log_.block("[STDIN] " + std::to_string(prompt.size()) + " bytes to final:", prompt);
  int code = -1;
  RunEnd end = RunEnd::NotStarted;
  if (auto out = run_claude(claude::resume_args(session_uuid_), prompt, end)) {
    log_input_failure(log_, "final_session", *out);
    code = out->status.code;
    std::string shown = std::to_string(code);
    if (out->out.empty()) {
      log_.line("[PSYCHE] final (exit=" + shown + "): (no output)");
    } else {
      log_.block("[PSYCHE] final (exit=" + shown + "):",
                 live::claude_answer::extract_reply_text(out->out));
    }
    if (!trim_ascii_white_space(out->err).empty()) log_.block("[PSYCHE] final stderr:", out->err);
  }
  if (code != 0) tell_self_run_failed("final");
  log_.line("auto-commit: git_commit_context after final_session");
  log_.line("Final psyche invocation complete, wrapper exiting");
  return code;
}

RunResult PsycheSession::handle_pulse_trigger_recovery(std::string_view message) {
  log_.line("[PULSE-RECOVERY] delivery got no answer; tier 1: retrying once");
  RunResult retried = resume_session_with_exit(message);
  if (retried.answer()) {
    log_.line("[PULSE-RECOVERY] tier 1 recovered");
    return retried;
  }
  // Nobody is left to answer, or the wrapper is ending.
  auto gone = [&] { return common::process::stop_requested() || orphan::self_is_gone(self_id_); };
  if (gone()) return retried;
  if (cli_binary_ != "ccs" && on_path("ccs")) {
    log_.line("[PULSE-RECOVERY] tier 2: trying ccs");
    std::string before = cli_binary_;
    cli_binary_ = "ccs";
    RunResult other = resume_session_with_exit(message);
    if (other.answer()) {
      log_.line("[PULSE-RECOVERY] tier 2 recovered: switching to ccs for the rest of this wrapper");
      return other;
    }
    cli_binary_ = before;
    if (gone()) return other;
  } else {
    log_.line("[PULSE-RECOVERY] tier 2 skipped: no ccs on PATH");
  }
  // A fresh session cannot help a launcher that does not start; it would
  // only seal the session log anew at every pulse. A run that a signal or
  // its time limit ended did start.
  if (retried.end == RunEnd::NotStarted) {
    log_.line("[PULSE-RECOVERY] tier 3 skipped: " + cli_binary_ + " could not be started");
    return retried;
  }
  log_.line("[PULSE-RECOVERY] tier 3: starting a fresh session");
  init_session();
  emit_inwrapper_boot(self_id_, session_uuid_);
  RunResult fresh = resume_session_with_exit(message);
  log_.line(fresh.answer() ? "[PULSE-RECOVERY] tier 3 recovered"
                           : "[PULSE-RECOVERY] tier 3 got no answer");
  return fresh;
}

void PsycheSession::emit_inwrapper_boot(std::string_view agent_id, std::string_view session_uuid) {
  auto status = live::context::read_psyche_status(agent_id);
  uint32_t generation = status ? status->generation : 1;
  (void)common::tracked::seal_and_rotate(agent_id, generation);
  (void)common::tracked::append_session_entry(agent_id, session_uuid, "boot");
  (void)common::tracked::bump_tracked_agent_info(agent_id, "boot", {}, std::string_view());
}

}  // namespace live::wrapper
