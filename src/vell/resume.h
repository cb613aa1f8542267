#pragma once

// Session resume: tells a Claude Code session which perches of its Claude
// Code process are still active, one block each (`session-resume`, and the
// last step of the session-start hook), and re-orients a session after
// /clear or /compact.
//
// For each perch of the store, in enumeration order, that is neither psyche,
// spine, touch nor worker, is alive (a numeric pid that lives, or a text pid
// such as "BUSY" while the session that holds the perch has not ended) and
// belongs to the caller (no `parent_pid`, an unknown
// caller, or the caller's Claude Code process):
//   <vell-active-perch id="ID" live="true|false"> ... </vell-active-perch>
//   <psyche-context id="ID">\nCONTEXT</psyche-context>     (live, with context)
//   <vell_orphan_warning id="ID"> ... </vell_orphan_warning> (live, no listener)
// Each block ends with a line feed.

#include <string>
#include <string_view>

#include "vell/live_services.h"

namespace vell::resume {

using live_services::ContextSource;

// `session-resume`, given the hook input it read: prints the blocks raw;
// the input itself is not looked at.
void run_with_input(std::string_view input, const ContextSource& context);
// The text `run_with_input` prints.
std::string active_perch_context(const ContextSource& context);
void inject_active_perch_context(const ContextSource& context);

std::string active_perch_block(std::string_view id, bool live);
// `context` with its trailing white space removed, inside the element.
std::string psyche_context_block(std::string_view id, std::string_view context);
std::string orphan_warning(std::string_view id);
// Whether the perch record holds a numeric pid whose process is alive.
bool has_live_listener(std::string_view id);

// The re-orientation context: the perch, the line that forbids starting it
// again, and for a live perch its psyche context; session start prints it as
// its one hook output line.
std::string reorientation_context(std::string_view id, bool live,
                                  const ContextSource& context);

}  // namespace vell::resume
