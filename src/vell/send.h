#pragma once

// The command handlers of `send` (alias `deliver`), `ring` (alias `ask`),
// the deprecated `reply` and `read-message`, over the delivery of
// common/delivery.h; each reads the message body from its input stream and
// returns the exit status.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

namespace vell::send {

// C streams rather than iostreams: a binary that never touches std::cin or
// std::cout skips their set-up, and every hook call starts this binary anew.
struct Streams {
  std::FILE* in;
  std::FILE* out;
  std::FILE* err;
};
// Standard input, output and error.
Streams standard_streams();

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
