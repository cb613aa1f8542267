#include <algorithm>

#include "common/vellary/listing_snapshot.h"
#include "live/context.h"
#include "live/pick_spec.h"
#include "live/resume.h"
#include "live/session_start.h"
#include "vell/hooks.h"
#include "vell/perches.h"
#include "vell/primer.h"

namespace live::session_start {
namespace {

// Every step stands alone: whatever ends one (an unusable store included)
// must not keep the session from the next.
template <typename F>
void step(F&& f) noexcept {
  try {
    f();
  } catch (...) {
  }
}

}  // namespace

int run() {
  // The steps ask the store the same questions (the Self's perch, who is
  // online): it is listed and each record read once for all of them.
  common::vellary::ListingSnapshot listing;
  step([] { (void)write_env_vars(); });
  std::string text = hooks::read_hook_input();
  InputObject input;
  step([&] { input = hooks::parse_input_object(text); });
  step([&] { write_session_id(input); });
  // This session's perch, looked for once and handed to every step that
  // asks; nothing when the store cannot be listed, and those steps are left
  // out.
  std::optional<SessionPerch> perch;
  step([&] { perch = vell::perches::find_session_perch(); });
  std::optional<PriorSession> prior;
  step([&] {
    if (perch) prior = snapshot_prior_session_id(input, *perch);
  });
  step([&] {
    if (perch) refresh_info_json_session_id(input, *perch);
  });
  step([] { version_trampoline(); });
  step([] { sync_settings_json(); });

  bool reoriented = false;
  step([&] { reoriented = perch && inject_reorientation_if_needed(input, prior, *perch); });
  if (reoriented) return 0;

  // The picker's block and session resume's blocks share the one hook
  // output line: a second line would turn all of it into plain text.
  // The primer comes first, once per machine, on a fresh start of a plain
  // session (the picker's gates but the active-perch one).
  // All of it keeps to the one context's size, which the model is shown
  // whole only up to: each part takes of the room the ones before it leave.
  std::string context;
  auto add = [&](std::string_view part) {
    if (part.empty()) return;
    if (!context.empty()) context += '\n';
    context += part;
  };
  auto room = [&] {
    size_t used = context.empty() ? 0 : context.size() + 1;
    return resume::ROOM - std::min(resume::ROOM, used);
  };
  step([&] {
    auto env = AutoPickEnvSnapshot::capture();
    auto src = parse_auto_pick_source_input(input);
    auto primer = vell::primer::take_primer(should_emit_auto_pick(env, src, false));
    if (primer && primer->size() <= room()) add(*primer);
    if (!perch || !should_emit_auto_pick(env, src, perch->id.has_value())) return;
    size_t frame = auto_pick_block("").size();
    std::string spec = room() > frame ? pick_spec::spec_text_within(room() - frame) : "";
    if (spec.empty()) return;
    add(auto_pick_block(spec));
  });
  step([&] {
    if (!perch) return;
    if (auto ended = hooks::ended_agent_of(input, perch->id.has_value())) {
      auto block = hooks::ended_agent_block(*ended);
      if (block.size() <= room()) add(block);
    }
  });
  std::string blocks;
  step([&] {
    if (!perch) return;
    blocks = resume::active_perch_context(perch->parent,
                                          live::context::download_payload_for_injection,
                                          live::context::keep_download, room());
  });
  if (blocks.ends_with('\n')) blocks.pop_back();
  add(blocks);
  step([&] {
    if (!context.empty()) hooks::print_hook_output("SessionStart", context);
  });
  return 0;
}

}  // namespace live::session_start
