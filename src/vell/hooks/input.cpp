// Reading the hook input, and the frame every hook command runs in.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "common/utf8.h"
#include "common/file.h"
#include "common/env.h"
#include "common/json.h"
#include "common/vellary.h"
#include "vell/hook_io.h"
#include "vell/hooks.h"

namespace vell::hooks {
namespace {

std::string text_field(const common::json::Json& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

}  // namespace

HookInput parse_hook_input(std::string_view text) {
  HookInput in;
  if (common::env::get_non_empty("VELL_ECHO_COMMUNE")) in.quiet = true;
  if (!common::utf8::is_valid(text)) return in;
  auto doc = common::json::parse_strict(text);
  if (!doc || !doc->is_object()) return in;
  in.session_id = text_field(*doc, "session_id");
  in.event_name = text_field(*doc, "hook_event_name");
  if (auto it = doc->find("agent_id"); it != doc->end() && it->is_string()) {
    in.agent_id = it->get<std::string>();
  }
  // A subagent's input always names its agent type; only the folder tells
  // whether the session it runs in is itself an agent run.
  bool agent_mode = in.agent_id ? hook_io::is_in_tracked_store(text_field(*doc, "cwd"))
                                : hook_io::is_agent_mode(*doc);
  in.quiet = in.quiet || agent_mode;
  return in;
}

namespace {

HookReply as_reply(std::string text) { return {std::move(text), nullptr}; }
HookReply as_reply(HookReply reply) { return reply; }

template <class Handler>
int run_handler(Handler handler) {
  HookReply out;
  try {
    auto input = common::file::read_fd_to_string(STDIN_FILENO);
    out = as_reply(handler(input ? *input : std::string()));
  } catch (...) {
    // A hook must never fail its session: an uncreatable home or any other
    // abort ends only this call.
    out = {};
  }
  if (out.text.empty()) return 0;
  bool written = std::fwrite(out.text.data(), 1, out.text.size(), stdout) == out.text.size();
  written = std::fflush(stdout) == 0 && written;
  if (!written && out.unprinted) {
    try {
      out.unprinted();
    } catch (...) {
    }
  }
  return 0;
}

}  // namespace

int run(std::string (*handler)(std::string_view)) { return run_handler(handler); }
int run(HookReply (*handler)(std::string_view)) {
  // With standard output closed nothing could be shown; a drain would only
  // hand the next file opened the descriptor the block is written to.
  if (::fcntl(STDOUT_FILENO, F_GETFD) == -1) return 0;
  return run_handler(handler);
}

}  // namespace vell::hooks
