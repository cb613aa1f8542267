#pragma once

// The wire between a sender and a perch's listener, on 127.0.0.1 only.
//
// A connection carries exactly one frame and nothing comes back:
//   offset 0, 4 bytes   payload length n, unsigned 32-bit big-endian
//   offset 4, n bytes   payload, UTF-8 text
// The payload is the body plus one line feed, preceded by the line
// "__REPLY_TO__:" + sender id when there is a sender to reply to. Payloads
// above MAX_FRAME_BYTES are refused by the reader and, so that a message is
// never counted as sent when it cannot be read, by the writer as well.
//
// Sender:   connect_with_timeout -> write_message -> await_receipt
// Listener: listen_loopback -> local_address -> poll the socket ->
//           accept_connection -> read_message(deadline) -> (Socket closes)
//
// The listener closes each connection once it has read the frame, and only
// then; so a sender that shuts down its side after writing learns from the
// orderly close that the frame was taken, and from a reset (a listener that
// died or closed with the frame unread) that it was not.
//
// Every socket is close-on-exec and non-blocking; waits go through ppoll(2)
// with a deadline or a budget, and writes use MSG_NOSIGNAL so that a peer
// that went away is an error value, never a SIGPIPE.

#include <chrono>
#include <cstdint>
#include <ctime>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/fd.h"

namespace common::protocol {

constexpr uint32_t MAX_FRAME_BYTES = 16u * 1024u * 1024u;
constexpr std::string_view REPLY_TO_PREFIX = "__REPLY_TO__:";

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

// A length of time that the waits it is handed spend between them. The
// system counts what each wait used, so no clock is read: a sender that is
// answered at once never touches one. Time spent outside the waits is not
// counted.
class WaitBudget {
 public:
  explicit WaitBudget(std::chrono::milliseconds length);
  bool spent() const { return left_.tv_sec == 0 && left_.tv_nsec == 0; }
  // What is left, handed to ppoll(2), which writes back what it did not use.
  timespec* left() { return &left_; }

 private:
  timespec left_{};
};

struct IoError {
  enum class Kind {
    Os,             // a system call failed; `code` is its errno
    UnexpectedEof,  // the stream ended inside a frame
    InvalidData,    // oversized length, invalid UTF-8
    TimedOut,       // the deadline passed
    WouldBlock,     // nothing pending on a non-blocking socket
  };
  Kind kind = Kind::Os;
  int code = 0;
  std::string message;
  std::string text() const { return message; }
};

template <typename T = void>
using IoResult = std::expected<T, IoError>;

// A socket descriptor is owned like any other descriptor.
using Socket = fd::Fd;

// An IPv4 socket address; its text form is "a.b.c.d:port".
struct SocketAddress {
  uint8_t octets[4] = {0, 0, 0, 0};
  uint16_t port = 0;

  static SocketAddress loopback(uint16_t port) { return {{127, 0, 0, 1}, port}; }
  // Strict dotted decimal (no leading zeros, each part 0-255), a colon and a
  // decimal port 0-65535; nothing else.
  [[nodiscard]]
  static std::optional<SocketAddress> parse(std::string_view text);
  std::string to_string() const;
  bool operator==(const SocketAddress&) const = default;
};

// --- Frames.

// The payload for `sender` (empty: anonymous) and `body`.
std::string frame_text(std::string_view sender, std::string_view body);

// Writes one frame. Refuses, before writing a byte, a payload the reader
// would refuse: longer than MAX_FRAME_BYTES ("Message too large: N bytes") or
// not valid UTF-8. With a `budget`, a peer that stops reading ends the write
// with TimedOut once its waits have spent it. Never closes the socket.
[[nodiscard]]
IoResult<> write_message(const Socket& stream, std::string_view sender, std::string_view body,
                         WaitBudget* budget = nullptr);

// Assembles one frame from whatever a non-blocking stream has ready, over as
// many calls as its bytes take to arrive, never reading past the frame's end.
// The length is checked before anything is allocated.
class FrameReader {
 public:
  // The payload once the frame is complete; none while more is to come; an
  // error for a stream that ended early or a frame the reader refuses.
  [[nodiscard]]
  IoResult<std::optional<std::string>> read_available(const Socket& stream);

 private:
  std::string header_;
  std::string payload_;
  std::optional<uint32_t> length_;
};

// Reads one frame and returns its payload as sent (reply-to line and final
// line feed included). The length is checked before anything is allocated
// and the buffer grows only with the bytes that arrive. With a `deadline`, a
// silent peer gives TimedOut.
[[nodiscard]]
IoResult<std::string> read_message(const Socket& stream,
                                   std::optional<Deadline> deadline = std::nullopt);

// What the far end did with a frame, as the sender can tell.
enum class Receipt {
  Taken,        // it read the frame and closed in order
  Refused,      // a reset, or a peer that answered: not our listener's read
  Unconfirmed,  // nothing came back before the deadline
};

// After `write_message`: shuts the sending side down and waits, no longer
// than what is left of `budget`, for the listener's close.
Receipt await_receipt(const Socket& stream, WaitBudget& budget);

// Closes with a reset instead of an orderly close, so that a sender waiting
// for its receipt learns that its frame was not taken.
void reset_close(Socket& stream);
// Makes every later close of `stream` a reset, the one the system does for a
// process that dies included, until `close_in_order` undoes it: a connection
// is then confirmed only by a deliberate close.
void reset_on_close(const Socket& stream);
// Closes with an orderly close, whatever `reset_on_close` set.
void close_in_order(Socket& stream);

// A message split into its reply address and body.
struct MessageParts {
  std::string sender;  // empty for an anonymous message
  std::string body;
};

// Splits a text whose first line may be "__REPLY_TO__:" + sender: the sender
// is the rest of that line and the body everything after its line feed. A
// sender that is no perch id (`validate_id`: such as a 10 KB line, quotes or
// "../x" in a raw frame) is dropped with its line: the body comes with an
// empty sender, as an anonymous message.
MessageParts split_reply_to(std::string_view text);
// As `split_reply_to`, after removing the one line feed that the frame adds
// after the body.
MessageParts parse_frame_text(std::string_view payload);
// Whether the body of `payload` (as `parse_frame_text` splits it) holds
// anything but line feeds and carriage returns: `send` refuses a message
// without, so only a raw frame comes without one.
bool has_body(std::string_view payload);

// --- Sockets.

// Connects over TCP, giving up after `limit`.
[[nodiscard]]
IoResult<Socket> connect_with_timeout(const SocketAddress& address,
                                      std::chrono::milliseconds limit);
// A listening socket on 127.0.0.1 with a port chosen by the system.
[[nodiscard]]
IoResult<Socket> listen_loopback(int backlog);
[[nodiscard]]
IoResult<SocketAddress> local_address(const Socket& socket);
// Takes one pending connection; WouldBlock when none is pending. `peer`, when
// given, gets the address of the connection's far end.
[[nodiscard]]
IoResult<Socket> accept_connection(const Socket& listener, SocketAddress* peer = nullptr);

}  // namespace common::protocol
