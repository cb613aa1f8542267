#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "common/protocol.h"
#include "common/protocol/io_detail.h"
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

IoResult<> write_all(const Socket& s, std::string_view bytes, std::optional<Deadline> deadline) {
  while (!bytes.empty()) {
    ssize_t n = ::send(s.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(os_error(errno));
    if (auto w = wait_ready(s.get(), POLLOUT, deadline); !w) return w;
  }
  return {};
}

// Appends exactly `n` bytes from the stream to `out`.
IoResult<> read_exact(const Socket& s, size_t n, std::string& out,
                      std::optional<Deadline> deadline) {
  while (n > 0) {
    size_t old = out.size();
    size_t want = std::min(n, READ_CHUNK);
    out.resize(old + want);
    ssize_t got = ::recv(s.get(), out.data() + old, want, 0);
    out.resize(old + (got > 0 ? static_cast<size_t>(got) : 0));
    if (got > 0) {
      n -= static_cast<size_t>(got);
      continue;
    }
    if (got == 0) {
      return std::unexpected(
          IoError{IoError::Kind::UnexpectedEof, 0, "failed to fill whole buffer"});
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(os_error(errno));
    if (auto w = wait_ready(s.get(), POLLIN, deadline); !w) return w;
  }
  return {};
}

}  // namespace

std::string frame_text(std::string_view sender, std::string_view body) {
  std::string out;
  if (!sender.empty()) {
    out.reserve(REPLY_TO_PREFIX.size() + sender.size() + body.size() + 2);
    out.append(REPLY_TO_PREFIX).append(sender).push_back('\n');
  }
  out.append(body).push_back('\n');
  return out;
}

IoResult<> write_message(const Socket& stream, std::string_view sender, std::string_view body,
                         std::optional<Deadline> deadline) {
  std::string payload = frame_text(sender, body);
  if (payload.size() > MAX_FRAME_BYTES) return std::unexpected(too_large(payload.size()));
  if (!utf8::is_valid(payload)) return std::unexpected(invalid_utf8());
  auto n = static_cast<uint32_t>(payload.size());
  const char header[4] = {static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                          static_cast<char>(n >> 8), static_cast<char>(n)};
  if (auto w = write_all(stream, std::string_view(header, 4), deadline); !w) return w;
  return write_all(stream, payload, deadline);
}

IoResult<std::string> read_message(const Socket& stream, std::optional<Deadline> deadline) {
  std::string header;
  if (auto r = read_exact(stream, 4, header, deadline); !r) return std::unexpected(r.error());
  auto byte = [&](int i) { return uint32_t{static_cast<unsigned char>(header[i])}; };
  uint32_t n = (byte(0) << 24) | (byte(1) << 16) | (byte(2) << 8) | byte(3);
  if (n > MAX_FRAME_BYTES) return std::unexpected(too_large(n));
  std::string payload;
  if (auto r = read_exact(stream, n, payload, deadline); !r) return std::unexpected(r.error());
  if (!utf8::is_valid(payload)) return std::unexpected(invalid_utf8());
  return payload;
}

MessageParts split_reply_to(std::string_view text) {
  if (!text.starts_with(REPLY_TO_PREFIX)) return {"", std::string(text)};
  std::string_view rest = text.substr(REPLY_TO_PREFIX.size());
  size_t lf = rest.find('\n');
  if (lf == std::string_view::npos) return {std::string(rest), ""};
  return {std::string(rest.substr(0, lf)), std::string(rest.substr(lf + 1))};
}

MessageParts parse_frame_text(std::string_view payload) {
  if (payload.ends_with('\n')) payload.remove_suffix(1);
  return split_reply_to(payload);
}

}  // namespace common::protocol
