// Telling the Self that its psyche's `claude` runs fail, or that an answer
// was cut: otherwise only the wrapper log would say so, and the Self would
// go on communing into a psyche that never reads, or wait for a reply that
// never comes.

#include "common/text.h"
#include "common/utf8.h"
#include "live/claude_answer.h"
#include "live/wrapper.h"

namespace live::wrapper {

namespace {

constexpr size_t MAX_CAUSE_BYTES = 300;

// The first line of `text` that is not blank, cut to whole characters.
std::string first_line(std::string_view text) {
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = common::text::trim_ascii_white_space(text.substr(start, end - start));
    if (!line.empty()) {
      return std::string(line.substr(0, common::utf8::floor_boundary(line, MAX_CAUSE_BYTES)));
    }
    start = end + 1;
  }
  return {};
}

std::string cause_of(const common::process::Output& out) {
  if (out.timed_out) return "it ran past its time limit";
  if (out.stopped) return "it was stopped";
  std::string cause = first_line(out.err);
  if (cause.empty()) cause = first_line(live::claude_answer::extract_reply_text(out.out));
  std::string how = out.status.signal ? "signal " + std::to_string(out.status.signal)
                                      : "exit " + std::to_string(out.status.code);
  return cause.empty() ? how : how + ": " + cause;
}

}  // namespace

void PsycheSession::note_run_outcome(
    const std::expected<common::process::Output, common::process::Error>& out) {
  if (out && out->status.success()) {
    last_run_failure_.clear();
    run_failure_told_ = false;
    return;
  }
  if (!out) {
    last_run_failure_ = out.error().kind == common::process::Error::Kind::SpawnFailed
                            ? cli_binary_ + " could not be started: " + out.error().message()
                            : "waiting for it failed: " + out.error().message();
  } else {
    last_run_failure_ = cause_of(*out);
  }
}

void PsycheSession::tell_self_run_failed(std::string_view run) {
  // A run that our stop ended (`live stop`, a revive) did what the user asked.
  if (common::process::stop_requested()) return;
  if (run_failure_told_) return;
  run_failure_told_ = true;
  std::string why = last_run_failure_.empty() ? "no answer" : last_run_failure_;
  std::string text = "PSYCHE_RUN_FAILED: the psyche of " + self_id_ + " could not run (" +
                     std::string(run) + "): " + why + "; see " + log_.path().string();
  log_.line("told the Self: " + text);
  (void)outbox_.tell_self(text);
}

void PsycheSession::tell_self_output_cut() {
  std::string text = "MARKERS_CUT: " + psyche_id_ + " did not read one answer past its first " +
                     std::to_string(CLAUDE_OUTPUT_LIMIT) +
                     " bytes, the cap of a run's output: no marker after them was sent";
  log_.line("told the Self: " + text);
  (void)outbox_.tell_self(text);
}

}  // namespace live::wrapper
