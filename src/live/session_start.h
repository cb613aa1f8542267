#pragma once

// The SessionStart hook of the zek plugin (`plugin-session-start`). One run:
//   1. append `VELL` and `LIVE` to the session's environment file
//      (`CLAUDE_ENV_FILE`);
//   2. read the hook input (all of standard input, once) and parse it, once
//      for all the steps that ask for it;
//   3. append `VELL_SESSION_ID`;
//   4. look once for this session's perch, the one its Claude Code process
//      holds (vell::perches::find_session_perch), for every step that asks;
//      note the session id its record held so far (the prior session);
//   5. write the new session id into the record that the hooks' lookup by
//      session id finds, that perch's when no record holds it yet;
//   6. move `VELL`/`LIVE` to the newest installed version (trampoline);
//   7. mirror `VELL`/`LIVE` into Claude Code's settings.json;
//   8. after /clear or /compact: re-orient the session and ask the psyche
//      for an echo commune over the prior session; the run ends there;
//   9. on a fresh start: the picker of live agents (auto-pick);
//  10. session resume's active-perch blocks, or, for a session resumed or
//      forked from a live agent's that ended with its process, the block
//      that says so.
// Each step stands alone: what ends one ends only that step, and the run
// reports it once (`StepOutcome`). A store that cannot be listed leaves out
// every step that asks which perch is the session's.
// Standard output carries at most one hook output line (the blocks of 9 and
// 10 share it); diagnostics go to standard error; the exit status is 0.
//
// Environment-file lines (bash sources the file before every Bash tool
// command, so values are escaped for a double-quoted word: "\", "\"", "$"
// and "`" get a backslash; a value with a control character gets no line):
//   export VELL="PATH"
//   export LIVE="PATH live"
//   export VELL_SESSION_ID="ID"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/hook_io.h"
#include "common/json.h"
#include "vell/perches.h"

namespace live::session_start {

using common::hook_io::InputObject;
using vell::perches::SessionPerch;

// What a step did not do, and why: the run goes on with the next step and
// reports it once, as the line `[vell] session start: STEP: WHY` on standard
// error when tracing is on (ZEK_TRACE), since Claude Code is told of no
// failure of a session start. Steps that tell their own failures in lines of
// their own (settings sync, the trampoline's backfills) do not give them here
// again.
using StepOutcome = std::expected<void, std::string>;

// The whole hook; always returns 0.
int run();

// --- Environment file.

// `export NAME="VALUE"` and a line feed, VALUE escaped; nothing when `value`
// holds a control character.
[[nodiscard]]
std::optional<std::string> env_line(std::string_view name, std::string_view value);
// The running executable as the environment file names it.
[[nodiscard]]
std::optional<std::string> executable_path();
// Appends the `VELL` and `LIVE` lines to the file `CLAUDE_ENV_FILE` names,
// when it names one.
[[nodiscard]]
StepOutcome write_env_vars();
// Appends the `VELL_SESSION_ID` line for the input's `session_id`, when it
// has one and `CLAUDE_ENV_FILE` names a file.
[[nodiscard]]
StepOutcome write_session_id(const InputObject& input);

// --- The Self's perch record.

// The input's `session_id`: nothing when the input is not a JSON object, the
// field is absent, null, empty or not a text.
[[nodiscard]]
std::optional<std::string> input_session_id(const InputObject& input);
// The prior session id and the perch whose record held it: the session's
// own perch, read before the record gets the new id.
struct PriorSession {
  std::string perch;
  std::string session_id;
};
[[nodiscard]]
std::optional<PriorSession> snapshot_prior_session_id(const InputObject& input,
                                                      const SessionPerch& own);
// Gives the input's session id to the perch that holds it, else to `own`.
void refresh_info_json_session_id(const InputObject& input, const SessionPerch& own);

// --- Re-orientation after /clear or /compact.

// The echo commune over the prior session is asked for only when the
// re-oriented perch is the one the prior id came from: a `claude` started in
// another session's Bash tool inherits that session's VELL_SESSION_ID.
// The perch to re-orient: `own`, the one of the calling Claude Code process,
// else (a session without a perch of its own) the one whose record already
// holds the exported session id. Nothing is written: hooks never see the
// environment file's values, so an exported id is an enclosing session's
// and is never put into the parent's record.
[[nodiscard]]
std::optional<std::string> resolve_agent_id_for_reorientation(const SessionPerch& own);
// Re-orients the session after /clear or /compact: true when it did (the run
// ends there), false when the session is not to be re-oriented; an error
// when it was re-oriented but its output line could not be written, which
// ends the run as well.
[[nodiscard]]
std::expected<bool, std::string> inject_reorientation_if_needed(
    const InputObject& input, const std::optional<PriorSession>& prior, const SessionPerch& own);
void dispatch_fire_echo_commune(std::string_view self_id, std::string_view prior_session_id,
                                std::string_view source);
[[nodiscard]]
std::optional<std::string> build_fire_echo_commune_body(std::string_view prior_session_id,
                                                        std::string_view source);

// --- Auto-pick.

struct AutoPickEnvSnapshot {
  bool handoff_child = false;     // VELL_HANDOFF_CHILD
  bool trampoline_guard = false;  // ZEK_TRAMPOLINE_GUARD
  bool echo_commune = false;      // VELL_ECHO_COMMUNE
  bool skip_resume = false;       // VELL_SKIP_RESUME
  bool team_name = false;         // CLAUDE_CODE_TEAM_NAME
  static AutoPickEnvSnapshot capture();
};

struct AutoPickSourceInput {
  std::optional<std::string> source;
  std::optional<std::string> agent_type;
  // The input's `cwd` lies in the tracked store: a psyche run, which has no
  // agent type.
  bool tracked_cwd = false;
};

AutoPickSourceInput parse_auto_pick_source_input(const InputObject& input);
bool should_emit_auto_pick(const AutoPickEnvSnapshot& env, const AutoPickSourceInput& src,
                           bool has_active_perch);
// "<zek-live-auto-pick>\nSPEC\n</zek-live-auto-pick>".
std::string auto_pick_block(std::string_view spec_json);

// --- Settings sync.

// The value of the last `export VELL="..."` line, escapes undone.
[[nodiscard]]
std::optional<std::string> parse_vell_from_env_file(std::string_view text);
// The settings to write, or nothing when `env.VELL` and `env.LIVE` already
// hold `vell` and `live` (or `current` is not an object).
[[nodiscard]]
std::optional<common::json::Json> compute_settings_update(const common::json::Json& current,
                                                          std::string_view vell,
                                                          std::string_view live);
// `$CLAUDE_CONFIG_DIR/settings.json`, else `$HOME/.claude/settings.json`;
// nothing when neither names a folder.
[[nodiscard]]
std::optional<std::filesystem::path> settings_path();
void sync_settings_json();

// --- Version trampoline.

// Tells on standard error what it moves and each copy that failed; the
// failure to point the environment file at the newer version.
[[nodiscard]]
StepOutcome version_trampoline();

}  // namespace live::session_start
