#pragma once

// A signoff ends a live agent's working period. The Self hands its psyche
// the agent's final context as one init_signoff envelope, stores the slices
// of an optional final message in the tracked store, records the signoff in
// the agent's `sessions.log` and tracked history, removes its offline
// workers, then ends its own listener and soft-stops its perch. The psyche's
// wrapper runs one last session on the envelope and ends by itself.
//
// The envelope is one line (a raw line break would make the poll wrap it as
// an ordinary, escaped message, and the wrapper would never see it):
//   <EVENT type="init_signoff" timestamp="T" machine="m" project="p"
//    [branch="b" head_sha="s" head_subject="t"]>Signoff initiated by
//    Self<br><br>BLOCKS[<br><br>FINAL COMMUNE:<br>MESSAGE]</EVENT>
// BLOCKS are the agent's context blocks ("CURRENT_LIVE_CONTEXT:" and the
// stored live context, then "CURRENT_PROJECT_CONTEXT:" and the project file
// when there is one); in them and in MESSAGE every CR LF, LF and CR is
// "<br>", and nothing else is escaped (`common::escape::line_breaks_to_br`).
// The wrapper tells the envelope from every other delivery by its raw
// opening tag (`common::control_text::is_init_signoff_envelope`).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/git.h"
#include "vell/perches.h"

namespace live::signoff {

// The options of `live signoff ID [HAS_PSYCHE] [-m MESSAGE | --message-file
// PATH]`.
struct SignoffOptions {
  std::string id{};
  std::optional<std::string> has_psyche{};
  std::optional<std::string> message{};
  std::optional<std::filesystem::path> message_file{};
  bool operator==(const SignoffOptions&) const = default;
};

// `done` is false only when another signoff of the agent kept its turn
// through the whole wait (`turn_held` says how long), and then nothing was
// done; `has_psyche` repeats the argument;
// `psyche_notified` tells whether a ready psyche was handed the envelope;
// `message_lost` that no psyche took the final message and it could not be
// stored either; `psyche_not_reached` that a ready psyche was there but
// nothing took the envelope (a full or read-only store).
struct SignoffResult {
  bool done = true;
  bool has_psyche = false;
  bool psyche_notified = false;
  bool message_lost = false;
  bool psyche_not_reached = false;
  std::string turn_held{};
  bool operator==(const SignoffResult&) const = default;
};

// The envelope from its parts (`blocks` raw, as the context blocks read).
// Pure.
std::string init_signoff_envelope(std::string_view timestamp, const common::git::Stamp& stamp,
                                  std::string_view blocks,
                                  std::optional<std::string_view> message);

// The envelope of agent `self_id`, its context blocks read from the tracked
// store now. Writes nothing. The one way every caller (the signoff, a
// dropped signoff file, the orphan road) builds it.
std::string compose_init_signoff_payload(std::string_view self_id, std::string_view timestamp,
                                         const common::git::Stamp& stamp,
                                         std::optional<std::string_view> message);

// Stores the two slices of a final message: the live slice replaces the
// agent's `live_context.md`, the project slice the agent's file of the
// current project, each replaced atomically under the agent's context lock
// and committed. A message without either tag is the agent's whole live
// context; a blank slice never replaces a file. Every failure is one line
// on standard error, and the rest goes on. True when every slice given was
// written.
bool route_two_slice_signoff(std::string_view self_id, std::string_view payload);

// The "signoff" row of `sessions.log`, keyed by the psyche's hand-over
// session uuid (`wrapper-state.json` of `psyche_id`), and the tracked
// history bump; without a session uuid, one warning and neither.
void emit_signoff_trigger(std::string_view self_id, std::string_view psyche_id);

// The whole signoff of a valid id. With `has_psyche` and a ready psyche the
// envelope is sent, the message stored, the cursor moved, the trigger
// emitted and the workers swept; when no ready psyche takes the envelope a
// given message is still stored, with a warning. Always after that: the
// listener named by the perch record is sent SIGTERM, only while it is a
// live `vell poll ID` (`is_poll_of`), and the perch is soft-stopped.
[[nodiscard]]
SignoffResult signoff_result(std::string_view self_id, bool has_psyche,
                             std::optional<std::string_view> message,
                             const vell::perches::PollMatcher& is_poll_of);

// HAS_PSYCHE: absent, "true", "yes" and "1" are true; "false", "no" and "0"
// false; nothing for any other word.
[[nodiscard]]
std::optional<bool> parse_has_psyche(const std::optional<std::string>& word);

// `live signoff`: "INVALID_ID:..." or "INVALID_ARG:..." (also for a message
// file that cannot be read whole) and status 1, before anything is signed
// off. Else one outcome line: "Signed off ID (psyche notified)" when a
// ready psyche took the envelope, "(psyche not reached)" when a ready
// psyche was there but nothing took it, otherwise "(no psyche)", status 0;
// when the final message was lost, instead, status 1 and only the line
// "MESSAGE_LOST: ID is signed off, but ..." that says where its text still
// is (the file given with --message-file) or that it is kept nowhere, and
// then how to store it again.
int run(const SignoffOptions& options, const vell::perches::PollMatcher& is_poll_of);

// The deprecated `signoff` and `stash`: the warning "warning: deprecated,
// use vell live signoff" on standard error, then `run` without a message.
int run_deprecated(const std::string& id, const std::optional<std::string>& has_psyche,
                   const vell::perches::PollMatcher& is_poll_of);

}  // namespace live::signoff
