#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <expected>

#include <cstdio>
#include <filesystem>

#include "common/console.h"
#include "common/delivery.h"
#include "common/file.h"
#include "common/git.h"
#include "common/id_validate.h"
#include "common/test_overrides.h"
#include "common/time.h"
#include "common/tracked.h"
#include "common/types.h"
#include "common/vellary/enumerate.h"
#include "common/vellary/liveness.h"
#include "common/vellary/names.h"
#include "common/vellary/paths.h"
#include "common/vellary/perch_life.h"
#include "live/signoff.h"
#include "live/wrapper_state.h"

namespace live::signoff {
namespace {

namespace vellary = common::vellary;

// The psyche session a signoff envelope was last sent to, in the psyche's
// folder: a wrapper runs one final session only, so a later signoff to the
// same session would wait in a spool nobody reads.
std::filesystem::path signoff_sent_file(const std::string& psyche_id) {
  return vellary::perch_dir(psyche_id) / ".signoff-sent";
}

// A final context can outgrow one argument word (the kernel caps it at
// 128 KiB), so it may come from a file or standard input; it is read whole
// before anything is signed off, or the signoff does not start.
std::expected<std::string, std::string> read_message_file(const std::filesystem::path& file) {
  std::string shown = common::console::one_line(file.string());
  auto text = file == "-" ? common::delivery::read_message_stream(stdin)
                          : common::delivery::read_message_file(file);
  if (!text) return std::unexpected("cannot read message file " + shown + ": " + text.error().why);
  return std::move(*text);
}

std::optional<std::string> psyche_session(const std::string& psyche_id) {
  auto state = live::wrapper_state::read_wrapper_state(psyche_id);
  if (!state || state->session_uuid.empty()) return std::nullopt;
  return state->session_uuid;
}

// The envelope to the psyche: true when its listener took it or its spool
// holds it. A store that takes no row (full, read-only) leaves it nowhere.
bool envelope_taken(const std::string& psyche_id, std::string_view envelope) {
  auto sent = common::delivery::deliver_message(psyche_id, "", envelope);
  if (sent.route != common::delivery::Route::Lost) return true;
  // A store that cannot be made reads as "the send failed".
  std::fprintf(stderr, "WARNING: the signoff envelope reached no psyche: %s\n",
               sent.fatal ? "the send failed" : sent.error.c_str());
  return false;
}

enum class Handed { NoPsyche, Notified, NotReached };

// Hands the envelope to a ready psyche that has none yet and records that
// it did. NoPsyche: there is no such psyche to take it; NotReached: there
// is, and nothing took the envelope.
Handed hand_to_psyche(std::string_view self_id, std::optional<std::string_view> message) {
  std::string psyche_id = vellary::psyche_id_of(self_id);
  if (!vellary::is_ready(psyche_id)) return Handed::NoPsyche;
  auto session = psyche_session(psyche_id);
  if (session && common::file::read_to_string(signoff_sent_file(psyche_id)) == *session) {
    return Handed::NoPsyche;
  }
  std::string envelope = compose_init_signoff_payload(self_id, common::time::format_timestamp(),
                                                      common::git::stamp(), message);
  if (!envelope_taken(psyche_id, envelope)) return Handed::NotReached;
  if (session) (void)common::file::atomic_write_string(signoff_sent_file(psyche_id), *session);
  if (message) route_two_slice_signoff(self_id, *message);
  vellary::write_last_commune_epoch_now(self_id);
  emit_signoff_trigger(self_id, psyche_id);
  if (size_t n = vellary::sweep_own_orphaned_workers(self_id); n > 0) {
    std::fprintf(stderr, "cleaned %zu orphaned worker perches\n", n);
  }
  return Handed::Notified;
}

// Where the text of a final message that reached nobody still is: only the
// caller's own file keeps it. Kept nowhere, it is the caller's to give again:
// a second signoff without a psyche stores it.
std::string where_the_text_is(const SignoffOptions& options) {
  if (options.message_file && *options.message_file != "-") {
    return "it is still in " + common::console::one_line(options.message_file->string());
  }
  std::string to = " -- '" + options.id + "' false";
  if (options.message_file) {
    return "its text, read from standard input, is kept nowhere: once the tracked store can be "
           "written, pipe it again to \"$VELL\" live signoff --message-file -" + to;
  }
  return "its text, given with -m, is kept nowhere: once the tracked store can be written, run "
         "\"$VELL\" live signoff -m TEXT" + to + " with it again";
}

// A signoff's own steps each wait a bounded time (its send, its stores and
// commits); one that keeps the turn past a minute is stuck. Quiet for the
// first seconds, when a turn is most often had.
constexpr std::chrono::seconds SIGNOFF_TURN_QUIET{2};

std::expected<common::file::FileLock, std::error_code> take_turn(std::string_view self_id) {
  auto lock_file =
      common::tracked::tracked_locks_dir() / ("signoff-" + std::string(self_id) + ".lock");
  std::chrono::seconds wait(common::test_overrides::signoff_turn_secs());
  auto turn = common::file::FileLock::acquire(lock_file, std::min(wait, SIGNOFF_TURN_QUIET));
  if (turn || turn.error() != std::errc::timed_out || wait <= SIGNOFF_TURN_QUIET) return turn;
  std::fprintf(stderr, "live signoff: waiting for another signoff of %.*s to end (up to %lld s)\n",
               static_cast<int>(self_id.size()), self_id.data(),
               static_cast<long long>(wait.count()));
  // Counted from the first try: a wait for one lock runs without a break.
  return common::file::FileLock::acquire(lock_file, wait);
}

}  // namespace

SignoffResult signoff_result(std::string_view self_id, bool has_psyche,
                             std::optional<std::string_view> message,
                             const vell::perches::PollMatcher& is_poll_of) {
  // Signoffs of one agent take turns, so that only the first reaches the
  // psyche's final session and a later one sees that it did.
  auto turn = take_turn(self_id);
  if (!turn && turn.error() == std::errc::timed_out) {
    return {.done = false, .has_psyche = has_psyche, .turn_held = turn.error().message()};
  }
  Handed handed = has_psyche ? hand_to_psyche(self_id, message) : Handed::NoPsyche;
  bool lost = false;
  if (handed != Handed::Notified && message) {
    // No psyche reads it now, and the Self is about to stop: the message
    // would be lost, so its slices are stored all the same.
    std::fprintf(stderr,
                 "WARNING: signoff of %.*s: no ready psyche took the final message; "
                 "storing its slices in the tracked store\n",
                 static_cast<int>(self_id.size()), self_id.data());
    lost = !route_two_slice_signoff(self_id, *message);
  }
  // The listener is ended only now, after the send and the store: the Self
  // may be the one running this command.
  auto folder = vellary::perch_dir(self_id);
  auto pid = common::types::get_pid_from_info(folder);
  if (pid && *pid != static_cast<uint32_t>(::getpid())) {
    vell::perches::terminate_polls_of(self_id, pid, is_poll_of);
  }
  (void)vellary::soft_stop_perch(folder);
  return {.done = true,
          .has_psyche = has_psyche,
          .psyche_notified = handed == Handed::Notified,
          .message_lost = lost,
          .psyche_not_reached = handed == Handed::NotReached};
}

std::optional<bool> parse_has_psyche(const std::optional<std::string>& word) {
  if (!word) return true;
  for (const char* yes : {"true", "yes", "1"}) {
    if (*word == yes) return true;
  }
  for (const char* no : {"false", "no", "0"}) {
    if (*word == no) return false;
  }
  return std::nullopt;
}

int run(const SignoffOptions& options, const vell::perches::PollMatcher& is_poll_of) {
  // The id names folders, the psyche's perch and git branches.
  if (!common::id_validate::validate_id(options.id) ||
      !common::id_validate::validate_id(vellary::psyche_id_of(options.id))) {
    // The live commands' own form: the code and the id with no blank between.
    std::fprintf(stderr, "INVALID_ID:%s\n", common::console::one_line(options.id).c_str());
    return 1;
  }
  auto has_psyche = parse_has_psyche(options.has_psyche);
  if (!has_psyche) {
    std::string word = common::console::one_line(*options.has_psyche);
    std::fprintf(stderr, "INVALID_ARG: HAS_PSYCHE is true, yes, 1, false, no or 0, not %s\n",
                 word.c_str());
    return 1;
  }
  std::optional<std::string> from_file;
  if (options.message_file) {
    auto text = read_message_file(*options.message_file);
    if (!text) {
      std::fprintf(stderr, "INVALID_ARG: %s\n", text.error().c_str());
      return 1;
    }
    from_file = std::move(*text);
  }
  std::optional<std::string_view> message;
  if (options.message) message = *options.message;
  if (from_file) message = *from_file;
  auto result = signoff_result(options.id, *has_psyche, message, is_poll_of);
  if (!result.done) {
    std::fprintf(stderr,
                 "SIGNOFF_FAILED: %s: another signoff of it holds its turn (signoff-%s.lock): "
                 "%s; nothing was signed off\n",
                 options.id.c_str(), options.id.c_str(), result.turn_held.c_str());
    return 1;
  }
  // One outcome: a lost message is the line that says the rest too.
  if (result.message_lost) {
    std::fprintf(stderr,
                 "MESSAGE_LOST: %s is signed off, but its final message reached no psyche and "
                 "was not stored; %s\n",
                 options.id.c_str(), where_the_text_is(options).c_str());
    return 1;
  }
  std::printf("Signed off %s (%s)\n", options.id.c_str(),
              result.psyche_notified       ? "psyche notified"
              : result.psyche_not_reached ? "psyche not reached"
                                          : "no psyche");
  return 0;
}

int run_deprecated(const std::string& id, const std::optional<std::string>& has_psyche,
                   const vell::perches::PollMatcher& is_poll_of) {
  std::fputs("warning: deprecated, use vell live signoff\n", stderr);
  return run({.id = id, .has_psyche = has_psyche, .message = std::nullopt}, is_poll_of);
}

}  // namespace live::signoff
