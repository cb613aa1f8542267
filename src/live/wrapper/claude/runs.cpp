// The psyche's `claude` runs: a fresh session, the resumed run of each
// delivery, the final run on a signoff, and the recovery of an unanswered
// pulse. Each is waited for without a time limit, in the tracked store's
// root, with the wrapper's environment less VELL_SESSION_ID (the psyche is
// no perch of its own) plus VELL_SKIP_RESUME=1 (a scripted session: no
// picker block from the session-start hook).

#include <unistd.h>

#include "common/env.h"
#include "common/text.h"
#include "common/tracked.h"
#include "common/utf8.h"
#include "common/vellary.h"
#include "live/claude_answer.h"
#include "live/context.h"
#include "live/wrapper.h"
#include "live/wrapper/claude.h"

namespace live::wrapper {
namespace fs = std::filesystem;
namespace vellary = common::vellary;

using common::text::trim_whitespace;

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
void log_input_failure(const WrapperState& state, std::string_view step,
                       const common::process::Output& out) {
  if (!out.input_error) return;
  state.log("[STDIN] " + std::string(step) + " write failed: " + out.input_error.message());
}

}  // namespace

std::optional<common::process::Output> WrapperState::run_claude(
    const std::vector<std::string>& args, const std::string& prompt) {
  auto cmd = common::process::command(cli_binary, args);
  cmd.cwd = vellary::psyche_dir();
  cmd.input = prompt;
  cmd.env_remove = {"VELL_SESSION_ID"};
  cmd.env = {{"VELL_SKIP_RESUME", "1"}};
  auto out = run_child(cmd);
  note_run_outcome(out);
  if (!out) {
    // A start failure is silent (the callers say what follows); a failed
    // wait is worth a line.
    if (out.error().kind == common::process::Error::Kind::Io) {
      log("[PSYCHE] wait failed: " + out.error().message());
    }
    return std::nullopt;
  }
  out->out = common::utf8::lossy(out->out);
  out->err = common::utf8::lossy(out->err);
  return std::move(*out);
}

void WrapperState::init_session() {
  std::string uuid = claude::new_session_uuid();
  session_uuid = uuid;
  last_fresh_launch = Clock::now();
  // Published before `claude` runs, so that the starter finds the new
  // session at once, however long the first run takes.
  publish_state();
  fs::path context = vellary::agent_worktree_path(self_id) / "live_context.md";
  std::string prompt =
      claude::build_init_prompt(claude::psyche_md_text(), self_id, context.string());
  log("[INIT] starting fresh session " + uuid + " with " + cli_binary);
  log_block("[STDIN] " + std::to_string(prompt.size()) + " bytes to init:", prompt);
  auto out = run_claude(claude::init_args(uuid), prompt);
  if (!out) {
    log("[PSYCHE] init: " + cli_binary + " could not be started");
    tell_self_run_failed("init");
    return;
  }
  log_input_failure(*this, "init_session", *out);
  if (!trim_whitespace(out->err).empty()) log_block("[PSYCHE] init stderr:", out->err);
  log_block("[PSYCHE] init (exit=" + std::to_string(out->status.code) + "):",
            live::claude_answer::extract_reply_text(out->out));
  if (!out->status.success()) tell_self_run_failed("init");
}

std::pair<std::optional<std::string>, int> WrapperState::resume_session_with_exit(
    std::string_view message) {
  log(claude::message_log_line(message, self_id));
  std::string prompt = claude::build_prompt(message, compose_passive_context());
  log_block("[STDIN] " + std::to_string(prompt.size()) + " bytes to resume:", prompt);
  auto out = run_claude(claude::resume_args(session_uuid), prompt);
  if (!out) return {std::nullopt, -1};
  log_input_failure(*this, "resume_session_with_exit", *out);
  int code = out->status.code;
  if (!trim_whitespace(out->err).empty()) log_block("[PSYCHE] resume stderr:", out->err);
  if (out->out.empty()) {
    log("[PSYCHE] resume (exit=" + std::to_string(code) + "): (no output)");
    return {std::nullopt, code};
  }
  std::string reply = live::claude_answer::extract_reply_text(out->out);
  log_block("[PSYCHE] resume (exit=" + std::to_string(code) + "):", reply);
  // The row waits until the reply has gone on: it may cost a git call.
  session_row_due_ = true;
  return {std::move(reply), code};
}

void WrapperState::write_due_session_row() {
  if (!session_row_due_) return;
  session_row_due_ = false;
  log("auto-commit: git_commit_context after resume_session_with_exit");
  if (auto row = common::tracked::append_session_entry(self_id, session_uuid, "pulse"); !row) {
    log("sessions.log: pulse row not written: " + row.error().display());
  }
}

std::optional<std::string> WrapperState::resume_session_checked(std::string_view message) {
  return resume_session_with_exit(message).first;
}

int WrapperState::final_session(std::string_view envelope) {
  log("INIT_SIGNOFF detected, firing final context save");
  std::string prompt = claude::build_prompt(envelope, compose_passive_context());
  log_block("[STDIN] " + std::to_string(prompt.size()) + " bytes to final:", prompt);
  int code = -1;
  if (auto out = run_claude(claude::resume_args(session_uuid), prompt)) {
    log_input_failure(*this, "final_session", *out);
    code = out->status.code;
    std::string shown = std::to_string(code);
    if (out->out.empty()) {
      log("[PSYCHE] final (exit=" + shown + "): (no output)");
    } else {
      log_block("[PSYCHE] final (exit=" + shown + "):",
                live::claude_answer::extract_reply_text(out->out));
    }
    if (!trim_whitespace(out->err).empty()) log_block("[PSYCHE] final stderr:", out->err);
  }
  if (code != 0) tell_self_run_failed("final");
  log("auto-commit: git_commit_context after final_session");
  log("Final psyche invocation complete, wrapper exiting");
  return code;
}

std::optional<std::string> WrapperState::handle_pulse_trigger_recovery(std::string_view message) {
  log("[PULSE-RECOVERY] delivery got no answer; tier 1: retrying once");
  auto [retried, code] = resume_session_with_exit(message);
  if (retried && code == 0) {
    log("[PULSE-RECOVERY] tier 1 recovered");
    return retried;
  }
  if (cli_binary != "ccs" && on_path("ccs")) {
    log("[PULSE-RECOVERY] tier 2: trying ccs");
    std::string before = cli_binary;
    cli_binary = "ccs";
    if (auto reply = resume_session_checked(message)) {
      log("[PULSE-RECOVERY] tier 2 recovered: switching to ccs for the rest of this wrapper");
      return reply;
    }
    cli_binary = before;
  } else {
    log("[PULSE-RECOVERY] tier 2 skipped: no ccs on PATH");
  }
  // A fresh session cannot help a launcher that does not start; it would
  // only seal the session log anew at every pulse.
  if (code == -1) {
    log("[PULSE-RECOVERY] tier 3 skipped: " + cli_binary + " could not be started");
    return std::nullopt;
  }
  log("[PULSE-RECOVERY] tier 3: starting a fresh session");
  init_session();
  emit_inwrapper_boot(self_id, session_uuid);
  auto reply = resume_session_checked(message);
  log(reply ? "[PULSE-RECOVERY] tier 3 recovered" : "[PULSE-RECOVERY] tier 3 got no answer");
  return reply;
}

void WrapperState::emit_inwrapper_boot(std::string_view agent_id, std::string_view session_uuid) {
  auto status = live::context::read_psyche_status(agent_id);
  uint32_t generation = status ? status->generation : 1;
  (void)common::tracked::seal_and_rotate(agent_id, generation);
  (void)common::tracked::append_session_entry(agent_id, session_uuid, "boot");
  (void)common::tracked::bump_tracked_agent_info(agent_id, "boot", {}, std::string_view());
}

}  // namespace live::wrapper
