// hook-prompt and hook-check: pending messages into the model's context.

#include "common/hook_io.h"
#include "vell/hooks.h"
#include "vell/perches.h"
#include "vell/version_changelog.h"

namespace vell::hooks {
namespace {

using common::hook_io::hook_output_line;

// The block of the perch the hook speaks for, or nothing.
HookReply drain_for(const HookInput& in, std::string_view event_name) {
  if (in.quiet || in.session_id.empty()) return {};
  auto self = vell::perches::find_perch_by_session(in.session_id);
  if (!self) return {};
  std::string perch = *self;
  if (in.agent_id) {
    auto worker = find_worker(*self, *in.agent_id);
    if (!worker) return {};
    perch = worker->filename().string();
  }
  auto block = drain_hook_block(perch);
  if (!block) return {};
  auto line = hook_output_line(event_name, block->text);
  auto taken = std::make_shared<HookBlock>(std::move(*block));
  return {std::move(line), [perch, taken] { put_back_hook_block(perch, *taken); },
          [taken] { mark_hook_block(*taken); }};
}

}  // namespace

HookReply on_prompt(std::string_view input) {
  HookInput in = parse_hook_input(input);
  if (in.event_name == "Stop") {
    // Stop output never reaches the model; the reminder travels as a
    // message instead, and only a session with a Self may use up the
    // machine's one announcement.
    if (in.quiet || in.agent_id || in.session_id.empty()) return {};
    if (auto self = vell::perches::find_perch_by_session(in.session_id)) {
      version_changelog::version_prompt(*self);
    }
    return {};
  }
  if (!in.quiet) {
    if (auto ended = take_fork_note(in.session_id, input)) {
      return {hook_output_line("UserPromptSubmit", ended_agent_block(*ended)), {}};
    }
  }
  return drain_for(in, "UserPromptSubmit");
}

HookReply on_check(std::string_view input) {
  return drain_for(parse_hook_input(input), "PreToolUse");
}

}  // namespace vell::hooks
