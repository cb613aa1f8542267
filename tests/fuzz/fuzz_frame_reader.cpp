// The frame reader on a real socket pair. The input is the byte stream a
// peer sends before closing; the reader must take exactly one frame, refuse
// oversized lengths and invalid UTF-8, and never read past the frame. The
// writer's frame of the same bytes must read back whole.
#include <fcntl.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/id_validate.h"
#include "common/protocol.h"
#include "common/utf8.h"
#include "fuzz_support.h"

namespace {

using common::protocol::Socket;

struct Pair {
  Socket reader, writer;
};

Pair socket_pair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds) != 0) {
    fuzz::fail("socketpair");
  }
  return {Socket(fds[0]), Socket(fds[1])};
}

void send_all(const Socket& s, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(s.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) fuzz::fail("the socket pair did not take the input");
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

auto deadline() { return std::chrono::steady_clock::now() + std::chrono::seconds(5); }

// What a correct reader makes of `stream`: the payload, or nothing.
std::optional<std::string_view> expected_payload(std::string_view stream) {
  if (stream.size() < 4) return std::nullopt;
  auto b = [&](int i) { return uint32_t{static_cast<unsigned char>(stream[i])}; };
  uint32_t n = (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
  if (n > common::protocol::MAX_FRAME_BYTES || stream.size() - 4 < n) return std::nullopt;
  auto payload = stream.substr(4, n);
  if (!fuzz::valid_utf8(payload)) return std::nullopt;
  return payload;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  fuzz::require(common::utf8::is_valid(input) == fuzz::valid_utf8(input),
                "UTF-8 validation disagrees with the reference");

  {
    auto [reader, writer] = socket_pair();
    send_all(writer, input);
    writer.close();
    auto got = common::protocol::read_message(reader, deadline());
    auto want = expected_payload(input);
    fuzz::require(got.has_value() == want.has_value(), "frame accepted or refused wrongly");
    if (got) fuzz::require(*got == *want, "frame payload differs from the bytes sent");
  }

  // The same bytes as a body, split at the first NUL into sender and body.
  size_t cut = input.find('\0');
  std::string_view sender = cut == std::string_view::npos ? "" : input.substr(0, cut);
  std::string_view body = cut == std::string_view::npos ? input : input.substr(cut + 1);
  auto [reader, writer] = socket_pair();
  common::protocol::WaitBudget budget(std::chrono::seconds(5));
  auto wrote = common::protocol::write_message(writer, sender, body, &budget);
  std::string payload = common::protocol::frame_text(sender, body);
  fuzz::require(wrote.has_value() == fuzz::valid_utf8(payload),
                "writer refuses a valid frame or sends an invalid one");
  if (!wrote) return 0;
  writer.close();
  auto back = common::protocol::read_message(reader, deadline());
  fuzz::require(back.has_value() && *back == payload, "a written frame does not read back");
  // An anonymous body that itself begins with the reply-to prefix reads as
  // a sender by design; a sender holding a line feed is no perch id.
  bool ambiguous = sender.empty() && body.starts_with(common::protocol::REPLY_TO_PREFIX);
  if (sender.find('\n') == std::string_view::npos && !ambiguous) {
    auto parts = common::protocol::parse_frame_text(*back);
    // A sender that is no perch id arrives as nobody, the body intact.
    bool answerable = sender.empty() || common::id_validate::validate_id(sender).has_value();
    fuzz::require(parts.sender == (answerable ? sender : std::string_view{}),
                  "reply-to sender lost or kept when it is no perch id");
    fuzz::require(parts.body == body, "body changed on the wire");
  }
  return 0;
}
