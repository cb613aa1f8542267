#pragma once

// Session resume: tells a Claude Code session which perches of its Claude
// Code process are still active, one block each (`session-resume`, and the
// last step of the session-start hook), and re-orients a session after
// /clear or /compact.
//
// For each perch the session is told of at its start
// (vell::perches::SessionPerch's `active`, the one rule of which perches are
// the session's), in listing order:
//   <vell-active-perch id="ID" live="true|false"> ... </vell-active-perch>
//   <psyche-context id="ID">\nCONTEXT</psyche-context>     (live, with context)
//   <vell_orphan_warning id="ID"> ... </vell_orphan_warning> (live, no listener)
// Each block ends with a line feed.
//
// All of it keeps to `room` bytes (a hook's context, common/slice.h). The
// perch blocks and warnings come first: those that do not fit give way to
// one MORE_PERCHES_LINE. A context that does not fit whole in the room the
// others leave shows its head, cut after a line, then is kept for the
// command that gives the rest (live::context::download_from_command):
//   <psyche-context id="ID">\nHEAD</psyche-context>\n
//   [Bytes 0 to N of TOTAL shown. Read on: "$VELL" live psyche-download --from N --payload NAME -- 'ID']\n
// TOTAL counting the context as the block would hold it, so that the head
// and the parts make it whole, and NAME the name it is kept under; when it
// cannot be kept, the line names `--from 0`, which gives the stored context
// afresh.

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/slice.h"
#include "vell/perches.h"

namespace live::resume {

// A live agent's stored context as its session is to read it, or nothing:
// `live::context::download_payload_for_injection` for a session.
using ContextSource = std::function<std::optional<std::string>(std::string_view agent_id)>;
// Keeps `text`, a context too long for a hook's output, for
// `live::context::download_from_command` to give on from any byte: the name
// it is kept under, or why it could not be kept (`live::context::keep_download`
// for a session).
using ContextKeeper = std::function<std::expected<std::string, std::string>(
    std::string_view agent_id, std::string_view text)>;

inline constexpr size_t ROOM = common::slice::HOOK_CONTEXT_BYTES;
inline constexpr std::string_view MORE_PERCHES_LINE =
    "[More perches of this session are active than its start can show: \"$VELL\" list names "
    "them all.]\n";

// `session-resume`, given the hook input it read: prints the blocks raw, with
// the stored contexts; the input itself is not looked at.
void run_with_input(std::string_view input);
// The text `run_with_input` prints, in at most `room` bytes, for the session
// whose perches `own` holds (vell::perches::find_session_perch): the blocks
// of its `active` perches; each live one is marked re-attached in the agent-id
// history of the working folder.
std::string active_perch_context(const vell::perches::SessionPerch& own,
                                 const ContextSource& context, const ContextKeeper& keep = {},
                                 size_t room = ROOM);
// Prints `active_perch_context` of the calling session's perches, looked up
// here; nothing when the store cannot be listed.
void inject_active_perch_context(const ContextSource& context, const ContextKeeper& keep);

std::string active_perch_block(std::string_view id, bool live);
// `context` with its trailing white space removed, inside the element.
std::string psyche_context_block(std::string_view id, std::string_view context);
// The same in at most `room` bytes: whole, or its head and the line that
// names the command for the rest, which `keep` keeps for it.
std::string psyche_context_within(std::string_view id, std::string_view context, size_t room,
                                  const ContextKeeper& keep);
// The most a cut context block takes beyond its head.
size_t cut_context_reserve(std::string_view id);
std::string orphan_warning(std::string_view id);
// Whether the perch record holds a numeric pid whose process is alive.
bool has_live_listener(std::string_view id);

// The re-orientation context: the perch, the line that forbids starting it
// again, and for a live perch its psyche context, in at most `room` bytes;
// session start prints it as its one hook output line.
std::string reorientation_context(std::string_view id, bool live, const ContextSource& context,
                                  const ContextKeeper& keep = {}, size_t room = ROOM);

}  // namespace live::resume
