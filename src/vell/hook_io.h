#pragma once

// What every Claude Code hook handler shares: the one line of hook output
// that reaches the model, and the test for an agent-mode session (a psyche
// run or a subagent), in which hooks stay quiet.
//
// Hook output: at most one line per hook run, exactly
//   {"hookSpecificOutput":{"hookEventName":EVENT,"additionalContext":TEXT}}\n
// with the keys in this order. Anything else on standard output turns the
// whole output into plain text for the model, so several blocks of one run
// are joined into one `additionalContext` rather than printed as lines.

#include <string>
#include <string_view>

#include "common/json.h"

namespace vell::hook_io {

// The hook output line for `event_name` carrying `context`, line feed
// included. Text that is not UTF-8 is replaced character by character; should
// the object still not serialise, the line carries an empty context.
std::string hook_output_line(std::string_view event_name, std::string_view context);

// Writes `hook_output_line` to standard output and flushes it.
void print_hook_output(std::string_view event_name, std::string_view context);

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

}  // namespace vell::hook_io
