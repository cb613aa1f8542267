/*
 * Decides whether a session start may offer the picker of live agents. Environment flags and hook
 * input are first read into two plain structs, which should_emit_auto_pick judges without reading
 * anything itself, so a caller can ask again with another answer about the active perch.
 */
#include "common/env.h"
#include "common/handoff.h"
#include "common/hook_io.h"
#include "live/session_start.h"
#include "vell/hooks.h"

namespace live::session_start {
namespace {

using common::hook_io::text_field;

// Tests that the variable is set and ignores its value: 0 counts as much as 1.
bool present(const char* name) { return common::env::get(name).has_value(); }

}  // namespace

AutoPickEnvSnapshot AutoPickEnvSnapshot::capture() {
  AutoPickEnvSnapshot s;
  s.handoff_child = present(common::handoff::HANDOFF_CHILD_ENV);
  s.trampoline_guard = present(common::handoff::TRAMPOLINE_GUARD_ENV);
  s.echo_commune = present("VELL_ECHO_COMMUNE");
  s.skip_resume = present("VELL_SKIP_RESUME");
  s.team_name = present("CLAUDE_CODE_TEAM_NAME");
  return s;
}

AutoPickSourceInput parse_auto_pick_source_input(const InputObject& input) {
  if (!input) return {};
  auto source = text_field(*input, "source");
  auto agent_type = text_field(*input, "agent_type");
  // A field that is not a text empties the whole result; without a source the startup check then
  // fails.
  if (!source || !agent_type) return {};
  bool tracked = false;
  if (auto cwd = text_field(*input, "cwd"); cwd && *cwd) {
    tracked = vell::hooks::is_in_tracked_store(**cwd);
  }
  return {*source, *agent_type, tracked};
}

bool should_emit_auto_pick(const AutoPickEnvSnapshot& env, const AutoPickSourceInput& src,
                           bool has_active_perch) {
  if (src.source != "startup") return false;
  if (src.agent_type || src.tracked_cwd) return false;
  if (env.handoff_child || env.trampoline_guard) return false;
  if (env.echo_commune) return false;
  if (env.skip_resume || env.team_name) return false;
  return !has_active_perch;
}

// The caller measures the frame by passing an empty spec, so the text around the spec must not
// depend on it.
std::string auto_pick_block(std::string_view spec_json) {
  return "<zek-live-auto-pick>\n" + std::string(spec_json) + "\n</zek-live-auto-pick>";
}

}  // namespace live::session_start
