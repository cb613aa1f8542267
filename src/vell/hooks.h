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
// a subagent, whose own worker perch is meant, never the Self's. The input
// is read and the output line written by common/hook_io.h, for session start
// (live/session_start.h) as well, which shares the agent-mode test too.
//
// Worker perches: HOME/vellary/PARENT/nested/PARENT-wN, numbered through
// PARENT/.working-counter (the last number given, decimal). Numbers are
// taken under PARENT/.working-counter.lock by creating the worker folder
// exclusively, so parallel subagents never share one.
//
// The pending-message block (every length counts UTF-8 bytes):
//   <vell_messages>\n
//   <vell_message from="SENDER" priority="high|normal|info">BODY</vell_message>\n   (per message)
//   </vell_messages>\n\n
//   BANNER                                                       (optional)
// capped at 9500 bytes, all of it: a full block holds the first messages
// that fit whole (with the closing tag, their banner and the notice), and
// after it "\n[More vell messages wait: they come with the next prompt or
// tool call.]".

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/hook_io.h"
#include "common/json.h"
#include "common/spool.h"

namespace vell::hooks {

struct HookInput {
  std::string session_id;               // empty when absent or not a text
  std::optional<std::string> agent_id;  // set for a subagent's hook
  std::string event_name;               // `hook_event_name`
  bool quiet = false;                   // agent mode or an echo-commune run
};

HookInput parse_hook_input(std::string_view text);

// True for an agent-mode session: the hook input is an object that holds
// `agent_type` (any value but null, the empty text included), or whose `cwd`
// lies inside the tracked store (`<home>/psyches/tracked`), where psyche runs
// are started without an agent type.
bool is_agent_mode(const common::json::Json& input);
// The same for the raw hook input; text that is not a JSON object is not
// agent-mode.
bool is_agent_mode_input(std::string_view input);

// Whether `cwd` is the tracked store's root or lies below it. Reads no
// folder into existence; a home that cannot be determined contains nothing.
bool is_in_tracked_store(std::string_view cwd);

// --- The message block.

inline constexpr size_t MESSAGE_BLOCK_CAP = 9500;
inline constexpr std::string_view HIGH_PRIORITY_BANNER =
    "[VELL SYSTEM - HIGHEST PRIORITY] You have received high-priority vell messages above. "
    "STOP your current task and acknowledge each high-priority message BEFORE continuing with "
    "any tool use. If you are about to spawn subagent(s), run them in the background so you "
    "remain available for incoming messages.";
inline constexpr std::string_view INFO_BANNER =
    "[VELL SYSTEM] Informational vell messages above \xE2\x80\x94 no acknowledgment needed. "
    "Continue your current task.";
// Where the rest of a full block's messages is: they stay pending for the
// next hook (a poll the model ran would take them from the session's
// listener, and without an id it is no command at all).
inline constexpr std::string_view TRUNCATION_NOTICE =
    "\n[More vell messages wait: they come with the next prompt or tool call.]";

struct Message {
  std::string sender;  // empty for an anonymous sender
  std::string body;
};

// "info" for an informational notice (common/notice.h), else "normal" for a
// psyche's sender, else "high".
std::string_view classify_priority(std::string_view sender, std::string_view body);

struct MessageBlock {
  std::string text;
  // How many leading messages `text` shows (whole, as it shows no other);
  // the rest did not fit the cap and must stay pending. 0 when even the
  // first alone is longer than the cap.
  size_t whole_messages = 0;
};

MessageBlock build_vell_messages(const std::vector<Message>& messages);
// The block of one message that alone is longer than the cap, shown once:
// its head, cut to fit, and after it the line `read_whole`, which says how
// to read the message whole, and the notice when `others_wait`. Never
// longer than the cap.
std::string build_cut_message_block(const Message& message, std::string_view read_whole,
                                    bool others_wait);
// The line that names the command printing row `row_id` of the spool of
// `perch_id` whole: `common::cut::read_whole_line` for the block's size.
std::string read_whole_line(std::string_view perch_id, int64_t row_id);
std::string format_vell_messages(const std::vector<Message>& messages);

// The block of the perch's pending spool rows (deferred ones included), or
// nothing when none are pending or the spool cannot be read. Only the rows
// printed whole are taken, put in hand until the block is written, and only
// as many of the oldest rows are read as the cap could show; but an oldest
// row that alone is longer than the cap is taken, shown cut by
// `build_cut_message_block`, so that the queue moves on. A hook killed
// before it marks them leaves them in hand, for the next drainer.
struct HookBlock {
  std::string text;
  std::vector<int64_t> row_ids;  // the rows in hand
  std::shared_ptr<common::spool::Held> held;
};
[[nodiscard]]
std::optional<HookBlock> drain_hook_block(std::string_view perch_id);
// Marks the block's rows delivered, for a hook that has written it.
void mark_hook_block(const HookBlock& block);
// Makes the block's rows pending again, for a hook that could not print it.
void put_back_hook_block(std::string_view perch_id, const HookBlock& block);

// --- A resumed or forked conversation of a live agent that has ended
// (vell/hooks/ended_agent.cpp): session start tells it, and the first
// prompt of a fork that could not tell at its start.

// The distinct uuid-shaped `session_id` values of the transcript text
// `text` but `own`, newest first, at most the 16 newest.
[[nodiscard]]
std::vector<std::string> transcript_session_ids(std::string_view text, std::string_view own);
// The live agent whose Self recorded `session_id`, or one of the sessions
// the end of the transcript at `transcript_path` names, and whose session
// has ended (its `ready` marker gone, or the process it recorded ended);
// nothing for a session that holds a perch of its own (`has_own_perch`: its
// Claude Code process holds one, vell::perches::find_session_perch).
[[nodiscard]]
std::optional<std::string> ended_agent_for(std::string_view session_id,
                                           std::string_view transcript_path, bool has_own_perch);
// The same for a session started with `source` "resume" or "fork". A fork
// whose transcript names none yet (it is written after its start) leaves
// the note its first prompt takes.
[[nodiscard]]
std::optional<std::string> ended_agent_of(const common::hook_io::InputObject& input,
                                          bool has_own_perch);
// For the prompt hook of `session` and its raw `input`: when the session's
// note is there, it is removed and `ended_agent_for` answers; nothing
// otherwise (one failed unlink for every session without a note).
[[nodiscard]]
std::optional<std::string> take_fork_note(std::string_view session, std::string_view input);
// `<vell-agent-ended id="ID">`, what became of the agent and
// `/zek:live ID`, then `</vell-agent-ended>`.
std::string ended_agent_block(std::string_view id);

// --- The handlers.

// What a hook prints, what undoes its taking when the print fails (the
// messages it took go back to the spool), and what settles it once printed
// (they are marked delivered).
struct HookReply {
  std::string text;
  std::function<void()> unprinted;
  std::function<void()> printed;
};

// The handlers: hook input in, what goes to standard output out (empty for
// nothing). They never fail.
HookReply on_prompt(std::string_view input);
HookReply on_check(std::string_view input);
std::string on_idle(std::string_view input);
std::string on_subagent_start(std::string_view input);
std::string on_subagent_stop(std::string_view input);

// Reads the hook input (common::hook_io::read_hook_input), runs `handler` so
// that nothing escapes it, prints its output and returns 0.
int run(std::string (*handler)(std::string_view));
// The same for a handler that takes what it prints: it is not run while a
// standard descriptor is closed, and what it took goes back when the print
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
