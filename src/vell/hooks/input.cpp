// The hook input's fields every hook reads, and the frame every hook command
// runs in.

#include <cstdio>

#include "common/console.h"
#include "common/env.h"
#include "common/hook_io.h"
#include "common/json.h"
#include "vell/hooks.h"

namespace vell::hooks {
namespace {

namespace hook_io = common::hook_io;

// The field's text; empty when it is absent or not a text.
std::string text_or_empty(const common::json::Json& doc, const char* key) {
  return hook_io::text_field(doc, key).value_or(std::nullopt).value_or(std::string());
}

}  // namespace

HookInput parse_hook_input(std::string_view text) {
  HookInput in;
  if (common::env::get_non_empty("VELL_ECHO_COMMUNE")) in.quiet = true;
  auto doc = hook_io::parse_input_object(text);
  if (!doc) return in;
  in.session_id = text_or_empty(*doc, "session_id");
  in.event_name = text_or_empty(*doc, "hook_event_name");
  if (auto agent = hook_io::text_field(*doc, "agent_id"); agent && *agent) {
    in.agent_id = std::move(**agent);
  }
  // A subagent's input always names its agent type; only the folder tells
  // whether the session it runs in is itself an agent run.
  bool agent_mode = in.agent_id ? is_in_tracked_store(text_or_empty(*doc, "cwd"))
                                : is_agent_mode(*doc);
  in.quiet = in.quiet || agent_mode;
  return in;
}

namespace {

HookReply as_reply(std::string text) { return {std::move(text), nullptr, nullptr}; }
HookReply as_reply(HookReply reply) { return reply; }

template <class Handler>
int run_handler(Handler handler) {
  HookReply out;
  try {
    out = as_reply(handler(hook_io::read_hook_input().value_or(std::string())));
  } catch (...) {
    // A hook must never fail its session: an uncreatable home or any other
    // abort ends only this call.
    out = {};
  }
  if (out.text.empty()) return 0;
  bool written = std::fwrite(out.text.data(), 1, out.text.size(), stdout) == out.text.size();
  written = std::fflush(stdout) == 0 && written;
  auto& settle = written ? out.printed : out.unprinted;
  if (settle) {
    try {
      settle();
    } catch (...) {
    }
  }
  return 0;
}

}  // namespace

int run(std::string (*handler)(std::string_view)) { return run_handler(handler); }
int run(HookReply (*handler)(std::string_view)) {
  // With standard output closed nothing could be shown; a drain would only
  // hand the next file opened the descriptor the block is written to (or,
  // for standard error, the one a warning is written to).
  if (common::console::closed_standard_descriptor()) return 0;
  return run_handler(handler);
}

}  // namespace vell::hooks
