/*
 * Builds length-prefixed text frames, moves them over non-blocking sockets and splits received
 * payloads into sender and body. The writer checks a payload in full before its first byte leaves,
 * then alternates between sending and waiting for room. The reader keeps its progress in a
 * FrameReader, which read_message drains and waits on in turn. How a connection ends carries
 * meaning too: await_receipt interprets the ending, and the linger settings decide which one the
 * far end sees.
 */
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "common/id_validate.h"
#include "common/protocol.h"
#include "common/protocol/io_detail.h"
#include "common/try.h"
#include "common/utf8.h"

namespace common::protocol {
namespace {

using detail::os_error;
using detail::wait_ready;

// Reads are taken in pieces of this size, so a length prefix that promises
// more than the peer sends costs no more memory than what actually arrived.
constexpr size_t READ_CHUNK = 64 * 1024;

IoError too_large(uint64_t n) {
  return IoError{IoError::Kind::InvalidData, EINVAL,
                 "Message too large: " + std::to_string(n) + " bytes"};
}

IoError invalid_utf8() {
  return IoError{IoError::Kind::InvalidData, EILSEQ, "stream did not contain valid UTF-8"};
}

// A short send drops only what the kernel took, so the loop resumes at the first unsent byte. It
// waits only once the socket's buffer is full: a frame that fits at once leaves the budget
// untouched.
IoResult<> write_all(const Socket& s, std::string_view bytes, WaitBudget* budget) {
  while (!bytes.empty()) {
    ssize_t n = ::send(s.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(os_error(errno));
    if (auto w = wait_ready(s.get(), POLLOUT, budget); !w) return w;
  }
  return {};
}

}  // namespace

std::string frame_text(std::string_view sender, std::string_view body) {
  std::string out;
  if (!sender.empty()) {
    // The 2 counts the line feeds, one after the sender and one after the body.
    out.reserve(REPLY_TO_PREFIX.size() + sender.size() + body.size() + 2);
    out.append(REPLY_TO_PREFIX).append(sender).push_back('\n');
  }
  out.append(body).push_back('\n');
  return out;
}

IoResult<> write_message(const Socket& stream, std::string_view sender, std::string_view body,
                         WaitBudget* budget) {
  std::string payload = frame_text(sender, body);
  if (payload.size() > MAX_FRAME_BYTES) return std::unexpected(too_large(payload.size()));
  if (!utf8::is_valid(payload)) return std::unexpected(invalid_utf8());
  // The size check above keeps this cast from losing bits. A payload of 258 bytes gets the header
  // bytes 0, 0, 1, 2.
  auto n = static_cast<uint32_t>(payload.size());
  // Length and payload leave in one write: two small writes cost a second
  // wake-up of the listener, and Nagle holds the second until the first is
  // acknowledged.
  std::string frame{static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                    static_cast<char>(n >> 8), static_cast<char>(n)};
  frame += payload;
  return write_all(stream, frame, budget);
}

// `length_` doubles as the state: unset while the header is gathered, set once payload bytes are
// due. It is not reset after a complete frame, so each frame needs a fresh reader.
IoResult<std::optional<std::string>> FrameReader::read_available(const Socket& stream) {
  for (;;) {
    std::string& into = length_ ? payload_ : header_;
    size_t want = length_ ? std::min<size_t>(*length_ - payload_.size(), READ_CHUNK)
                          : 4 - header_.size();
    // Nothing is wanted when a reader is called again after refusing a frame. A recv of 0 bytes
    // would return 0 and pass for an end of stream; skipping it repeats the same refusal.
    if (want > 0) {
      size_t old = into.size();
      into.resize(old + want);
      ssize_t got = ::recv(stream.get(), into.data() + old, want, 0);
      into.resize(old + (got > 0 ? static_cast<size_t>(got) : 0));
      if (got == 0) {
        return std::unexpected(
            IoError{IoError::Kind::UnexpectedEof, 0, "failed to fill whole buffer"});
      }
      if (got < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
        return std::unexpected(os_error(errno));
      }
    }
    if (!length_) {
      if (header_.size() < 4) continue;
      // Through unsigned char, because a plain char of 0x80 or above may be negative and would not
      // fit the unsigned value.
      auto byte = [&](int i) { return uint32_t{static_cast<unsigned char>(header_[i])}; };
      uint32_t n = (byte(0) << 24) | (byte(1) << 16) | (byte(2) << 8) | byte(3);
      if (n > MAX_FRAME_BYTES) return std::unexpected(too_large(n));
      length_ = n;
    }
    // A length of 0 is complete here, in the pass that read the header, with no further recv.
    if (payload_.size() < *length_) continue;
    // Checked on the whole payload only, as a character may be split between two reads.
    if (!utf8::is_valid(payload_)) return std::unexpected(invalid_utf8());
    return std::move(payload_);
  }
}

// The deadline is a fixed instant, so a peer that trickles bytes does not extend it: each wait
// gets only what remains.
IoResult<std::string> read_message(const Socket& stream, std::optional<Deadline> deadline) {
  FrameReader reader;
  for (;;) {
    TRY_ASSIGN(auto got, reader.read_available(stream));
    if (got) return std::move(*got);
    TRY(wait_ready(stream.get(), POLLIN, deadline));
  }
}

Receipt await_receipt(const Socket& stream, WaitBudget& budget) {
  if (::shutdown(stream.get(), SHUT_WR) != 0) return Receipt::Refused;
  for (;;) {
    // Any failed wait ends here, not just a spent budget.
    if (!wait_ready(stream.get(), POLLIN, &budget)) return Receipt::Unconfirmed;
    char byte;
    ssize_t got = ::recv(stream.get(), &byte, 1, 0);
    if (got == 0) return Receipt::Taken;
    if (got > 0) return Receipt::Refused;
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
    return Receipt::Refused;
  }
}

void reset_close(Socket& stream) {
  if (!stream.valid()) return;
  reset_on_close(stream);
  stream.close();
}

void reset_on_close(const Socket& stream) {
  linger abort{1, 0};
  (void)::setsockopt(stream.get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
}

// Linger off is the system's default. Linux still sends a reset when received bytes are unread at
// the close, so the frame has to be read first.
void close_in_order(Socket& stream) {
  if (!stream.valid()) return;
  linger normal{0, 0};
  (void)::setsockopt(stream.get(), SOL_SOCKET, SO_LINGER, &normal, sizeof normal);
  stream.close();
}

MessageParts split_reply_to(std::string_view text) {
  if (!text.starts_with(REPLY_TO_PREFIX)) return {"", std::string(text)};
  std::string_view rest = text.substr(REPLY_TO_PREFIX.size());
  // With no line feed the whole rest is the sender and the body is empty.
  size_t lf = rest.find('\n');
  std::string_view sender = rest.substr(0, lf);
  std::string_view body = lf == std::string_view::npos ? "" : rest.substr(lf + 1);
  // Every sender of ours gives a perch id; anything else on that line is a
  // raw frame's, of any length and any characters, which no reader could
  // show or answer: the message comes without it, from nobody.
  if (!id_validate::validate_id(sender)) sender = {};
  return {std::string(sender), std::string(body)};
}

// The frame's line feed goes before the split, and only one: a body "hi\n" travels as "hi\n\n" and
// comes back as "hi\n".
MessageParts parse_frame_text(std::string_view payload) {
  if (payload.ends_with('\n')) payload.remove_suffix(1);
  return split_reply_to(payload);
}

// Looks at the payload in place, without copying. The frame's own line feed can stay on, since
// line feeds do not count as a body.
bool has_body(std::string_view payload) {
  if (payload.starts_with(REPLY_TO_PREFIX)) {
    size_t lf = payload.find('\n');
    payload = lf == std::string_view::npos ? std::string_view() : payload.substr(lf + 1);
  }
  return payload.find_last_not_of("\r\n") != std::string_view::npos;
}

}  // namespace common::protocol
