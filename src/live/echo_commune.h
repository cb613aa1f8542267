#pragma once

// The echo commune: a short background run that turns what a Self did in its
// Claude Code session since its last commune into fresh context for its live
// agent. It cuts the new part of the Self's transcript into an excerpt, asks
// a summariser `claude` for new context, stores the answer's slices in the
// tracked store and delivers its briefs to the psyche (and, when asked, to
// the Self) as `echo_commune` envelopes.
//
// Calling sequence of one run (`run`):
//   ids checked -> into the Self's recorded cwd -> lock TRACKED/.locks/echo-SELF.lock
//   -> cursor read -> excerpt cut, cursor moved -> summariser -> slices routed
//   -> briefs delivered -> excerpt removed, one log line.
//
// Files:
//   TRACKED/echo-input-<unix µs>.jsonl  the excerpt: kept transcript lines,
//                                       each with "\n", oldest first (0600)
//   HOME/vellary/SELF/.last-commune-epoch  the cursor, unix seconds
//   HOME/logs/echo-SELF.log             one line per run (0600), never any
//                                       transcript text
//
// The summariser answers in this grammar, every part optional:
//   <live-context>the whole new live_context.md</live-context>
//   <project-context>the whole new project file</project-context>
//   <brief>one thing the psyche should know</brief>   (at most 3)
// Only non-blank tagged parts count: an untagged or blank answer changes no
// context.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <tuple>
#include <variant>
#include <vector>

#include "common/git.h"
#include "common/process.h"
#include "live/envelope.h"

namespace live::echo_commune {

// The options of `_echo-commune` (flags first on every command line that
// starts it).
struct EchoCommuneOptions {
  bool force = false;
  bool forward_to_self = false;
  std::string session_uuid;
  std::string self_id;
  std::string psyche_id;
  bool operator==(const EchoCommuneOptions&) const = default;
};

// --- Context blocks (also embedded in the signoff envelope).

// "CURRENT_LIVE_CONTEXT:\n" + the agent's live_context.md verbatim (or
// "(none — first commune)" when it cannot be read as UTF-8), then, only when
// the agent's file of the current folder's first repository name reads,
// "\n\nCURRENT_PROJECT_CONTEXT:\n" + that file verbatim. `agent_id` must be
// valid.
std::string build_context_blocks(std::string_view agent_id);

// --- Transcript excerpt.

inline constexpr uint64_t EXCERPT_BUDGET_BYTES = 200000;

// Whether one transcript line belongs in the excerpt: a JSON object with an
// RFC 3339 `timestamp` strictly after `last_epoch` (whole seconds), of type
// "user" (content a string, an object, or an array without a "tool_result"
// block) or "assistant" (content an array with a "text" or "thinking" block).
bool keep_line(std::string_view line, int64_t last_epoch);

struct ExcerptStats {
  uint64_t bytes = 0;       // written, each line with its "\n"
  uint64_t lines = 0;       // written
  uint64_t unreadable = 0;  // transcript lines that were not UTF-8, skipped
  bool operator==(const ExcerptStats&) const = default;
};

// The kept lines of `source` (a "\r" before "\n" dropped), newest first
// surviving when their total (each line plus one) exceeds `cap`, written to
// `dest` (created 0600, truncated) oldest first. An error of opening the
// source leaves `dest` untouched.
[[nodiscard]]
std::expected<ExcerptStats, std::error_code> extract_excerpt(const std::filesystem::path& source,
                                                             const std::filesystem::path& dest,
                                                             int64_t last_epoch, uint64_t cap);

struct ExcerptOk {
  ExcerptStats stats;
};
struct ExcerptMissing {};
struct ExcerptIoErr {
  std::string message;
};
using ExcerptSource = std::variant<ExcerptOk, ExcerptMissing, ExcerptIoErr>;

ExcerptSource to_excerpt_source(const std::expected<ExcerptStats, std::error_code>& result);
// Ok and IoErr consume the window; Missing leaves it for the next run.
bool should_bump_cursor(const ExcerptSource& source);
// (bytes, lines, unreadable, "ok" | "missing" | "io_err").
std::tuple<uint64_t, uint64_t, uint64_t, std::string_view> excerpt_source_tag(
    const ExcerptSource& source);

// The cursor of `self_id`; 0 when missing or not a decimal number.
int64_t read_cursor(std::string_view self_id);

// The Self's transcript: PROJECTS/<encode_project_path(cwd)>/<uuid>.jsonl
// when it exists, else the first PROJECTS/*/<uuid>.jsonl (in name order),
// else the first form (which the excerpt then finds missing).
std::filesystem::path find_transcript(const std::filesystem::path& projects_root,
                                      const std::filesystem::path& cwd,
                                      std::string_view session_uuid);

// --- The summariser.

inline constexpr std::string_view ALLOWED_TOOLS =
    "Read Grep Glob Bash(git log:*) Bash(git diff:*) Bash(git status)";

// `claude -p --model haiku ... --add-dir DIR1 --add-dir DIR2` in `cwd`,
// VELL_SESSION_ID removed and VELL_ECHO_COMMUNE=1; the prompt goes to its
// standard input (set `input`), the JSON answer comes on standard output.
common::process::Command build_haiku_command(const std::filesystem::path& cwd,
                                             std::string_view add_dir1,
                                             std::string_view add_dir2);

// The summariser's prompt: who it works for, the answer grammar, the
// context blocks, then "EXCERPT (N lines):" and the excerpt.
std::string build_prompt(std::string_view self_id, std::string_view context_blocks,
                         uint64_t lines, std::string_view excerpt);

inline constexpr size_t MAX_BRIEFS = 3;

struct Answer {
  live::envelope::TwoSlice slices;  // only non-blank tagged parts
  std::vector<std::string> briefs;    // trimmed, non-empty, LF only, <= 3
  bool operator==(const Answer&) const = default;
};

// The parts of the summariser's reply text (see the grammar above).
Answer parse_answer(std::string_view reply);

// The reply text of the summariser's output: only for exit 0 and an output
// that does not report `"is_error":true`.
[[nodiscard]]
std::optional<std::string> answer_text(const common::process::Output& out);

// --- Routing and delivery.

// Writes each present slice as the whole new file (live_context.md in the
// agent's worktree, SELF.md in the current repository's project worktree)
// through a temporary under the agent's context lock, and commits it with
// the subject KIND: SELF SCOPE — BODY (BODY: `body`, or the slice itself when
// absent). Failures are printed on standard error, each line starting with
// `label`, and never stop the rest; `source` names the text that lacks a
// live slice. Only an empty `self_id` is an error; the answer tells which
// slices reached their files (a commit that failed leaves one on disk,
// which counts). The signoff stores its final message through it too.
struct Routed {
  bool live = false;
  bool project = false;
  // Whether every slice of `slices` was written.
  bool all_of(const live::envelope::TwoSlice& slices) const {
    return (!slices.live || live) && (!slices.project || project);
  }
};
[[nodiscard]]
std::expected<Routed, std::string> route_two_slice(std::string_view label, std::string_view self_id,
                                                   const live::envelope::TwoSlice& slices,
                                                   std::string_view kind,
                                                   std::optional<std::string_view> body,
                                                   std::string_view source = "psyche output");

inline constexpr std::string_view BRIEF_NOTE = "Echo commune brief — auto-fired";

// <EVENT type="echo_commune" from=".." timestamp=".." STAMP note="..">BODY</EVENT>
std::string compose_echo_commune(std::string_view sender, std::string_view timestamp,
                                 const common::git::Stamp& stamp, std::string_view note,
                                 std::string_view body);

using PsycheSink = std::function<void(std::string_view target, std::string_view body)>;
using SelfSink = std::function<void(std::string_view target, std::string_view sender,
                                    std::string_view body)>;

// Each non-empty brief, in order, as one envelope from SELF-psyche: to the
// psyche, then (when `forward`) the same text to the Self.
void dispatch_commune_markers(std::string_view self_id, std::string_view psyche_id,
                              const std::vector<std::string>& briefs, std::string_view timestamp,
                              const common::git::Stamp& stamp, bool forward,
                              const PsycheSink& psyche, const SelfSink& self);

// --- The run.

std::filesystem::path echo_log_path(std::string_view self_id);

// `_echo-commune`: 0 when the run ended as planned (nothing to summarise
// included); 1 for refused ids ("INVALID_ID: ..." on standard error), an
// excerpt that could not be written, or a summariser that did not start,
// failed or gave no answer (then nothing is routed or delivered and the
// cursor goes back to where it was). SIGTERM, SIGINT or SIGHUP while the
// summariser runs kills it and ends the run the same way, with one
// "STOPPED: ..." line.
int run(const EchoCommuneOptions& options);

}  // namespace live::echo_commune
