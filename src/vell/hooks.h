#pragma once

// The Claude Code hooks other than session start. Each reads the hook input
// (one JSON object) from standard input once, prints at most one hook output
// line and always exits 0: Claude Code reads status 2 as "block".
//
//   hook-prompt          UserPromptSubmit: pending messages as a
//                        <vell_messages> block; Stop: the version reminder
//   hook-check           PreToolUse: pending messages
//   hook-idle            Notification idle_prompt: marks a live Self idle
//   hook-subagent-start  SubagentStart: a numbered worker perch
//   hook-subagent-stop   SubagentStop: soft-stops that worker
//
// Every hook stays silent in an agent-mode session and under
// VELL_ECHO_COMMUNE, and finds the Self by the input's `session_id`
// (VELL_SESSION_ID never reaches hooks). Input with an `agent_id` comes from
// a subagent, whose own worker perch is meant, never the Self's.
//
// Worker perches: HOME/vellary/PARENT/nested/PARENT-wN, numbered through
// PARENT/.working-counter (the last number given, decimal). Numbers are
// taken under PARENT/.working-counter.lock by creating the worker folder
// exclusively, so parallel subagents never share one.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/json.h"

namespace vell::hooks {

struct HookInput {
  std::string session_id;               // empty when absent or not a text
  std::optional<std::string> agent_id;  // set for a subagent's hook
  std::string event_name;               // `hook_event_name`
  bool quiet = false;                   // agent mode or an echo-commune run
};

HookInput parse_hook_input(std::string_view text);

// The one reader of hook input, session start's included. The input as a
// JSON object; nothing when it is not one (or not UTF-8). The last input
// parsed is kept, so that the steps of one run that each ask for it validate
// and parse a large input once.
std::shared_ptr<const common::json::Json> parse_input_object(std::string_view input);
// A text field: absent (missing or null), its text, or an error for any other
// JSON type.
std::expected<std::optional<std::string>, std::monostate> text_field(const common::json::Json& obj,
                                                                     const char* key);

// What a hook prints, and what undoes its taking when the print fails (the
// messages it drained go back to the spool).
struct HookReply {
  std::string text;
  std::function<void()> unprinted;
};

// The handlers: hook input in, what goes to standard output out (empty for
// nothing). They never fail.
HookReply on_prompt(std::string_view input);
HookReply on_check(std::string_view input);
std::string on_idle(std::string_view input);
std::string on_subagent_start(std::string_view input);
std::string on_subagent_stop(std::string_view input);

// Reads standard input, runs `handler` so that nothing escapes it, prints
// its output and returns 0.
int run(std::string (*handler)(std::string_view));
// The same for a handler that takes what it prints: it is not run while
// standard output is closed, and what it took goes back when the print
// fails.
int run(HookReply (*handler)(std::string_view));

// Leaves an empty `.more-done` in the psyche folder of a live Self whose
// session id is set and whose psyche is up; an existing one is kept, since
// its age is what counts. Silent on every failure.
void write_more_done_sentinel(std::string_view self_id);

// Creates the next worker perch of `parent_id`: the worker id, or nothing
// when none could be made (the counter at its limit included).
[[nodiscard]]
std::optional<std::string> spawn_worker_perch(std::string_view parent_id,
                                              std::string_view session_id,
                                              std::optional<std::string_view> agent_id);

// The nested worker folder of `self_id` whose record names `agent_id`.
[[nodiscard]]
std::optional<std::filesystem::path> find_worker(std::string_view self_id,
                                                 std::string_view agent_id);

}  // namespace vell::hooks
