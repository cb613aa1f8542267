/*
 * Collects the calling session's active perches and prints their blocks, contexts and warnings
 * within one byte budget. Gathering comes first: each perch yields its block, a live one also its
 * stored context and, without a listener, a warning. Laying out follows, since how many perches
 * fit depends on all their sizes. Gathering marks live perches re-attached even when their blocks
 * later give way.
 */
#include <algorithm>
#include <cstdio>
#include <vector>

#include "common/agent_ids.h"
#include "common/id_validate.h"
#include "common/proc.h"
#include "common/types.h"
#include "common/vellary/enumerate.h"
#include "common/vellary/liveness.h"
#include "common/vellary/paths.h"
#include "live/context.h"
#include "live/resume.h"
#include "vell/perches.h"

namespace live::resume {
namespace {

struct Shown {
  std::string id;
  std::string block;
  std::optional<std::string> context;  // live, with stored context
  std::string warning;                 // live, without a listener
  // Counts a context at its cut reserve and not at its full size, so one huge context does not
  // push later perches out.
  size_t least() const {
    return block.size() + warning.size() + (context ? cut_context_reserve(id) : 0);
  }
};

// The perches' blocks in `room`: as many as fit with their warnings and at
// least a cut context each, the contexts then whole in order while the
// room left holds them.
std::string lay_out(const std::vector<Shown>& shown, const ContextKeeper& keep, size_t room) {
  size_t count = 0, need = 0;
  for (; count < shown.size(); ++count) {
    // The notice needs room only while perches would still follow: of three, the first two must
    // each leave room for it, the third need not.
    size_t more = count + 1 < shown.size() ? MORE_PERCHES_LINE.size() : 0;
    if (need + shown[count].least() + more > room) break;
    need += shown[count].least();
  }
  if (count < shown.size()) need += MORE_PERCHES_LINE.size();
  size_t left = room - std::min(room, need);
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    const auto& s = shown[i];
    out += s.block;
    if (s.context) {
      // The reserve counted in `least` is added back, and what the block does not use passes on: a
      // reserve of 560 with 1000 left gives 1600, and a 200-byte block then leaves 1400 for the
      // next context.
      size_t avail = cut_context_reserve(s.id) + left;
      std::string block = psyche_context_within(s.id, *s.context, avail, keep);
      left = avail - std::min(avail, block.size());
      out += block;
    }
    out += s.warning;
  }
  if (count < shown.size()) out += MORE_PERCHES_LINE;
  return out;
}

}  // namespace

bool has_live_listener(std::string_view id) {
  // Checked before the id becomes part of a path. A missing record or listener also gives false.
  if (!common::id_validate::validate_id(id)) return false;
  auto info = common::types::read_info_at(common::vellary::perch_dir(id));
  auto listener = info ? common::types::recorded_listener(*info) : std::nullopt;
  return listener && common::proc::is_recorded_process_alive(*listener);
}

std::string active_perch_context(const vell::perches::SessionPerch& own,
                                 const ContextSource& context, const ContextKeeper& keep,
                                 size_t room) {
  std::vector<Shown> shown;
  for (const auto& perch : own.active) {
    if (perch.live) {
      common::agent_ids::bump_project_local(perch.id, common::agent_ids::BumpSource::ReAttach);
    }
    Shown& s = shown.emplace_back(
        Shown{perch.id, active_perch_block(perch.id, perch.live), {}, {}});
    if (!perch.live) continue;
    if (context) s.context = context(perch.id);
    if (!has_live_listener(perch.id)) s.warning = orphan_warning(perch.id);
  }
  return lay_out(shown, keep, room);
}

void inject_active_perch_context(const ContextSource& context, const ContextKeeper& keep) {
  // Stays empty when the lookup or the build throws, since the assignment comes last; nothing is
  // then written.
  std::string text;
  // An unusable store means no active perches, never a failed hook.
  try {
    text = active_perch_context(vell::perches::find_session_perch(), context, keep);
  } catch (...) {
  }
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void run_with_input(std::string_view /*input*/) {
  inject_active_perch_context(context::download_payload_for_injection, context::keep_download);
}

}  // namespace live::resume
