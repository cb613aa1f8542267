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
//
// Also the command handlers of `send` (alias `deliver`), `ring` (alias
// `ask`) and the deprecated `reply`; each reads the message body from its
// input stream and returns the exit status.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/protocol.h"

namespace vell::send {

constexpr std::chrono::milliseconds CONNECT_TIMEOUT{2000};
// How long a sender waits for a connected listener to take the frame and
// confirm it by its close; a frame without that receipt by then is spooled
// (one written whole may then reach the listener as well).
constexpr std::chrono::milliseconds WRITE_TIMEOUT{10000};

enum class Route {
  Live,     // the listener confirmed the frame: passed on
  Spooled,  // a row was added to the target's spool
  Lost,     // the spool refused the row too (`error` says why)
};

struct Delivery {
  Route route = Route::Lost;
  std::string error;
};

// The whole path: look up the target's address in the registry, connect
// within CONNECT_TIMEOUT, write one frame and wait for its receipt; on any
// failure spool the message. A row whose recorded process is dead is never
// connected to: it is deleted (only while it is unchanged) and the message
// spooled. A perch whose session has ended (`vellary::liveness`) is spooled
// to without a connection.
Delivery deliver_message(std::string_view target, std::string_view sender, std::string_view body);

// The one fire and forget: `deliver_message`, reporting nothing, and never ending
// its caller, not even with a fatal error from inside the send, so that
// background paths, hooks and loops call it without a guard of their own.
void deliver_body(std::string_view target, std::string_view sender,
                  std::string_view body) noexcept;
// `deliver_body` with no reply address.
inline void deliver_body_anonymous(std::string_view target, std::string_view body) noexcept {
  deliver_body(target, "", body);
}

// Whether the flat perch folder of `id` holds `info.json`.
bool perch_exists(std::string_view id);
// Whether the perch is up (`ready` exists) and its owner presumed alive
// (`vellary::liveness`): Online, its listener gone while its session lives,
// or a record that does not read.
bool is_perch_reachable(std::string_view id);

// --- Commands.

// C streams rather than iostreams: a binary that never touches std::cin or
// std::cout skips their set-up, and every hook call starts this binary anew.
struct Streams {
  std::FILE* in;
  std::FILE* out;
  std::FILE* err;
};
// Standard input, output and error.
Streams standard_streams();

// The most a command reads as one message, from standard input or a file
// the user names: what one frame carries, so that an endless input ends
// with an error rather than with the memory of the machine.
inline constexpr size_t MAX_MESSAGE_BYTES = common::protocol::MAX_FRAME_BYTES;

// Standard input as the text of a message, read whole (waiting on a
// non-blocking one): at most MAX_MESSAGE_BYTES of UTF-8. Else the one line
// that says why not, for `what` ("message", "commune"): "INPUT_FAILED:
// stdin read failed: ...", or "INVALID_BODY: the WHAT on standard input is
// too large (over 16 MiB)" or "... is not valid UTF-8".
[[nodiscard]]
std::expected<std::string, std::string> read_message_input(std::FILE* in, std::string_view what);

struct SendOptions {
  std::string target{};
  std::optional<std::string> from = std::nullopt;
  // The reply address to carry instead of `from`.
  std::optional<std::string> reply_to = std::nullopt;
  // Spool only, flagged deferred: no TCP wake, the hooks deliver it.
  bool deferred = false;
  bool operator==(const SendOptions&) const = default;
};

// How long `ring` waits for an answer unless told otherwise: below the
// two-minute default limit of a shell command run by Claude Code.
constexpr std::chrono::milliseconds RING_WAIT{90000};

struct RingOptions {
  std::string target{};
  std::optional<std::string> from = std::nullopt;
  std::chrono::milliseconds wait = RING_WAIT;
  bool operator==(const RingOptions&) const = default;
};

struct ReplyOptions {
  std::string sender{};
  std::optional<std::string> my_id = std::nullopt;
  bool operator==(const ReplyOptions&) const = default;
};

// `read-message ID ROW [--from BYTE]`: prints the body of row ROW of ID's
// spool, delivered or not, for a message the hooks' block or the Monitor
// could show only cut: from byte BYTE, at most one slice of it (common/slice.h),
// ended by the line that names the command for the next.
struct ReadMessageOptions {
  std::string id{};
  uint64_t row = 0;
  std::optional<uint64_t> from = std::nullopt;
  bool operator==(const ReadMessageOptions&) const = default;
};

int run_send(const SendOptions& options, Streams io);
int run_read_message(const ReadMessageOptions& options, Streams io);
int run_ring(const RingOptions& options, Streams io);
int run_reply(const ReplyOptions& options, Streams io);

}  // namespace vell::send
