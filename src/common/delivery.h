#pragma once

// Sending one message to a perch: live over TCP when the perch's listener is
// registered and answers, otherwise into the perch's spool, where it waits
// until the perch drains it. A frame counts as delivered only on the
// listener's receipt (its orderly close once it passed the frame on); every
// other frame goes to the spool: one that could not be written whole, one
// the far end reset or answered, and one written whole with no receipt in
// time (a stopped or stalled listener), which is then reset, so that the
// listener drops it if it ever reads it. A frame it took is never spooled
// as well; a frame without a receipt may reach the target twice, never not.
//
//   deliver_body(target, sender, body);          // fire and forget
//   deliver_body_anonymous(target, body);        // no reply address travels
//   deliver_message(target, sender, body).route; // the common path, telling how it went
//   deliver_to_spool(target, sender, body, {.deferred = true});  // the spool alone
//
// Error handling: a home or store folder that cannot be made, which other
// callers meet as a raised `common::FatalError`, is here a Lost delivery
// like a spool that refuses the row, told apart by `Delivery::fatal`: no
// caller guards a send.
//
// Also what every command that reads a message shares: its bound and its
// reader.

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/protocol.h"

namespace common::delivery {

constexpr std::chrono::milliseconds CONNECT_TIMEOUT{2000};
// How long a sender waits for a connected listener to take the frame and
// confirm it by its close; a frame without that receipt by then is spooled
// (one written whole may then reach the listener as well).
constexpr std::chrono::milliseconds WRITE_TIMEOUT{10000};

// How long a sender waits in all for the write lock of the target's spool,
// which other processes hold for a moment each (an insert, a drain's take
// or mark), longer only when stalled (a disk that takes seconds to sync, a
// process stopped inside its transaction, an older version's reader), and
// after how long it says that it waits. A send that gives up stored
// nothing and says so.
constexpr std::chrono::seconds SPOOL_LOCK_WAIT{30};
constexpr std::chrono::seconds SPOOL_LOCK_NOTE_AFTER{2};

enum class Route {
  Live,     // the listener confirmed the frame: passed on
  Spooled,  // a row was added to the target's spool
  Lost,     // the spool refused the row too, or there is no store (`error` says why)
};

struct Delivery {
  Route route = Route::Lost;
  std::string error;
  // Lost for want of a store: the home or store folder cannot be made (or
  // no home is found). `error` is then the failure as a command that ends
  // on it prints it, "TEXT: CAUSE".
  bool fatal = false;
};

// The whole path: look up the target's address in the registry, connect
// within CONNECT_TIMEOUT, write one frame and wait for its receipt; on any
// failure spool the message. A row whose recorded process is dead is never
// connected to: it is deleted (only while it is unchanged) and the message
// spooled. A perch whose session has ended (`vellary::liveness`) is spooled
// to without a connection.
// `waits_told_to`: where a wait for the spool's write lock past
// SPOOL_LOCK_NOTE_AFTER is told, once (a command's standard error), if
// anywhere.
Delivery deliver_message(std::string_view target, std::string_view sender, std::string_view body,
                         std::FILE* waits_told_to = nullptr);

// How `deliver_to_spool` writes its row.
struct SpoolWrite {
  // Flagged deferred: the drains that leave deferred rows pending skip it.
  bool deferred = false;
  // One try, waiting this long for the spool's write lock, for a writer
  // others wait on meanwhile (a poll firing its due alarms); when none, up
  // to SPOOL_LOCK_WAIT in all, as `deliver_message` waits.
  std::optional<std::chrono::milliseconds> lock_wait;
  // Where a wait past SPOOL_LOCK_NOTE_AFTER is told, once, if anywhere.
  std::FILE* waits_told_to = nullptr;
};

// The message into the target's spool alone, with no connection: for a
// sending feature whose message waits for its reader (`send --deferred`, a
// pulse of its own, a psyche's context).
Delivery deliver_to_spool(std::string_view target, std::string_view sender, std::string_view body,
                          const SpoolWrite& how = {});

// The one fire and forget: `deliver_message`, reporting nothing, so that
// background paths, hooks and loops call it as they are.
void deliver_body(std::string_view target, std::string_view sender,
                  std::string_view body) noexcept;
// `deliver_body` with no reply address.
inline void deliver_body_anonymous(std::string_view target, std::string_view body) noexcept {
  deliver_body(target, "", body);
}

// Whether the flat perch folder of `id` holds `info.json`; false where no
// store can be made.
bool perch_exists(std::string_view id);
// Whether the perch is up (`ready` exists) and its owner presumed alive
// (`vellary::liveness`): Online, its listener gone while its session lives,
// or a record that does not read. False where no store can be made.
bool is_perch_reachable(std::string_view id);

// The most a command reads as one message, from standard input or a file
// the user names: what one frame carries, so that an endless input ends
// with an error rather than with the memory of the machine.
inline constexpr size_t MAX_MESSAGE_BYTES = protocol::MAX_FRAME_BYTES;

// Standard input as the text of a message, read whole (waiting on a
// non-blocking one): at most MAX_MESSAGE_BYTES of UTF-8. Else the one line
// that says why not, for `what` ("message", "commune"): "INPUT_FAILED:
// stdin read failed: ...", or "INVALID_BODY: the WHAT on standard input is
// too large (over 16 MiB)" or "... is not valid UTF-8".
[[nodiscard]]
std::expected<std::string, std::string> read_message_input(std::FILE* in, std::string_view what);

// Why a message's input cannot be taken, in the words every command that
// reads one gives for the same input: `invalid` ("too large (over 16 MiB)",
// "not valid UTF-8"), or a read that failed (the system's text).
struct InputFault {
  bool invalid = false;
  std::string why;
};
// All of the stream `in` (waiting on a non-blocking one), or of the file
// `file` the user names, opened as `cat` would (a pipe, `<(...)` or
// /dev/stdin, is read like a file): at most MAX_MESSAGE_BYTES of UTF-8.
[[nodiscard]]
std::expected<std::string, InputFault> read_message_stream(std::FILE* in);
[[nodiscard]]
std::expected<std::string, InputFault> read_message_file(const std::filesystem::path& file);

}  // namespace common::delivery
