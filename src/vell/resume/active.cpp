/*
 * Builds the text that tells a session which perches it still holds, and prints it to standard
 * output. One pass over the store's perches filters out those of others, then appends each
 * remaining perch's blocks to a single string. That string is written only once the pass is
 * complete.
 */
#include <cstdio>

#include "common/agent_ids.h"
#include "common/id_validate.h"
#include "common/proc.h"
#include "common/types.h"
#include "common/vellary.h"
#include "vell/resume.h"

namespace vell::resume {
namespace {

using common::types::PerchState;

bool is_process_state(PerchState s) {
  return s == PerchState::Psyche || s == PerchState::Spine || s == PerchState::Touch;
}

}  // namespace

// An invalid id, an unreadable record and a record without a listener pid all answer false, as a
// dead process does.
bool has_live_listener(std::string_view id) {
  if (!common::id_validate::validate_id(id)) return false;
  auto info = common::types::read_info_at(common::vellary::perch_dir(id));
  auto listener = info ? common::types::recorded_listener(*info) : std::nullopt;
  return listener && common::proc::is_recorded_process_alive(*listener);
}

std::string active_perch_context(const ContextSource& context) {
  std::string out;
  auto caller = common::vellary::session_parent_pid();
  auto listing = common::vellary::list_perches();
  for (const auto& perch : *listing) {
    const auto& info = perch.info;
    // Another session's perch is passed over first, before its folder's name
    // or its owner is looked at.
    if (caller && info.parent_pid && *info.parent_pid != *caller) continue;
    if (is_process_state(info.state)) continue;
    if (common::vellary::is_worker_perch_path(perch.dir) ||
        common::vellary::is_worker_perch(perch.id)) {
      continue;
    }
    if (common::vellary::owner_liveness(info) != common::vellary::Liveness::Online) continue;
    bool live = info.state == PerchState::Live;
    // Building the text thus also has an effect outside it, on live perches only.
    if (live) common::agent_ids::bump_project_local(perch.id, common::agent_ids::BumpSource::ReAttach);
    out += active_perch_block(perch.id, live);
    if (!live) continue;
    if (context) {
      if (auto text = context(perch.id)) out += psyche_context_block(perch.id, *text);
    }
    // An online owner does not imply a listener: a perch whose pid is the text "BUSY" can get this
    // far and is warned about.
    if (!has_live_listener(perch.id)) out += orphan_warning(perch.id);
  }
  return out;
}

void inject_active_perch_context(const ContextSource& context) {
  std::string text;
  // An unusable store means no active perches, never a failed hook.
  try {
    // Assigned only on a full return, so a throw midway prints nothing rather than half the
    // blocks.
    text = active_perch_context(context);
  } catch (...) {
  }
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void run_with_input(std::string_view /*input*/, const ContextSource& context) {
  inject_active_perch_context(context);
}

}  // namespace vell::resume
