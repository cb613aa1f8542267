/*
 * Opens, connects and accepts non-blocking IPv4 TCP sockets, and holds the wait that they and the
 * frame code share. A wait with a deadline is turned into one with a WaitBudget, so both forms end
 * in the same ppoll loop. Addresses pass between text, SocketAddress and sockaddr_in, with byte
 * order changed only at the last of these. Failures are returned as IoError values.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "common/protocol.h"
#include "common/protocol/io_detail.h"
#include "common/text.h"
#include "common/try.h"

namespace common::protocol {

namespace detail {

IoError os_error(int err) {
  return IoError{IoError::Kind::Os, err, std::generic_category().message(err)};
}

// The time left is rounded up to whole milliseconds: 0.2 ms becomes 1 ms, so a wait does not time
// out ahead of its deadline.
IoResult<> wait_ready(int fd, short events, std::optional<Deadline> deadline) {
  // nullptr converts to WaitBudget* and not to an optional deadline, so this calls the other
  // overload, not itself.
  if (!deadline) return wait_ready(fd, events, nullptr);
  // The budget counts a deadline already passed as nothing left.
  WaitBudget budget(std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()));
  return wait_ready(fd, events, &budget);
}

IoResult<> wait_ready(int fd, short events, WaitBudget* budget) {
  for (;;) {
    // Looked at before polling, so a spent budget gives TimedOut even when the descriptor is
    // ready. A wait that runs out is reported here as well, on the next pass, after the budget is
    // set to zero below.
    if (budget && budget->spent()) {
      return std::unexpected(IoError{IoError::Kind::TimedOut, ETIMEDOUT, "timed out"});
    }
    pollfd p{fd, events, 0};
    // The system call itself, not the library's ppoll, which hides the time
    // left that the kernel writes back: that is what keeps the budget across
    // an interrupted wait without a clock.
    long n = ::syscall(SYS_ppoll, &p, 1, budget ? budget->left() : nullptr, nullptr, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    // An error or hang-up is ready too: the next read or write reports it.
    if (n > 0) return {};
    // A wait that timed out leaves nothing, whatever rounding the kernel
    // wrote back.
    if (budget) *budget->left() = {};
  }
}

}  // namespace detail

using detail::os_error;

// The port is what follows the last colon; the host is then cut at its dots from the left. The
// fourth part takes all that remains, so "1.2.3.4.5:80" hands "4.5" to `number` instead of
// dropping the extra part.
std::optional<SocketAddress> SocketAddress::parse(std::string_view text) {
  SocketAddress a;
  auto number = [&](std::string_view part, uint32_t max) -> std::optional<uint32_t> {
    // Five digits at most, and no leading zero: one spelling for each address.
    if (part.size() > 5 || (part.size() > 1 && part[0] == '0')) return std::nullopt;
    auto v = common::text::parse_u64(part);
    // Five digits reach up to 99999, so the range still needs its own check before the casts below
    // narrow the value.
    if (!v || *v > max) return std::nullopt;
    return static_cast<uint32_t>(*v);
  };
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto port = number(text.substr(colon + 1), 65535);
  if (!port) return std::nullopt;
  a.port = static_cast<uint16_t>(*port);
  std::string_view host = text.substr(0, colon);
  for (int i = 0; i < 4; ++i) {
    size_t dot = i < 3 ? host.find('.') : host.size();
    if (dot == std::string_view::npos) return std::nullopt;
    auto octet = number(host.substr(0, dot), 255);
    if (!octet) return std::nullopt;
    a.octets[i] = static_cast<uint8_t>(*octet);
    host = i < 3 ? host.substr(dot + 1) : std::string_view();
  }
  return a;
}

std::string SocketAddress::to_string() const {
  return std::to_string(octets[0]) + "." + std::to_string(octets[1]) + "." +
         std::to_string(octets[2]) + "." + std::to_string(octets[3]) + ":" +
         std::to_string(port);
}

namespace {

sockaddr_in to_sockaddr(const SocketAddress& a) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(a.port);
  uint32_t host = (uint32_t{a.octets[0]} << 24) | (uint32_t{a.octets[1]} << 16) |
                  (uint32_t{a.octets[2]} << 8) | uint32_t{a.octets[3]};
  sa.sin_addr.s_addr = htonl(host);
  return sa;
}

SocketAddress from_sockaddr(const sockaddr_in& sa) {
  uint32_t host = ntohl(sa.sin_addr.s_addr);
  SocketAddress a;
  // The shifts run 24, 16, 8, 0, so the highest byte becomes the first octet.
  for (int i = 0; i < 4; ++i) a.octets[i] = static_cast<uint8_t>(host >> (24 - 8 * i));
  a.port = ntohs(sa.sin_port);
  return a;
}

// Both flags are set by the socket call itself: a separate fcntl would leave a moment in which
// another thread's fork and exec could inherit the descriptor.
IoResult<Socket> tcp_socket() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected(os_error(errno));
  return Socket(fd);
}

}  // namespace

// A negative length counts as 0 and is spent from the start. 1500 ms becomes 1 s and 500000000 ns,
// keeping the nanoseconds below the full second that ppoll rejects.
WaitBudget::WaitBudget(std::chrono::milliseconds length) {
  auto ms = std::max<int64_t>(length.count(), 0);
  left_.tv_sec = static_cast<time_t>(ms / 1000);
  left_.tv_nsec = static_cast<long>(ms % 1000 * 1000000);
}

IoResult<Socket> connect_with_timeout(const SocketAddress& address,
                                      std::chrono::milliseconds limit) {
  WaitBudget budget(limit);
  auto sock = tcp_socket();
  if (!sock) return sock;
  sockaddr_in sa = to_sockaddr(address);
  if (::connect(sock->get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0) return sock;
  // An interrupted connect goes on in the background just like one in progress, so it is waited
  // for and not called again.
  if (errno != EINPROGRESS && errno != EINTR) return std::unexpected(os_error(errno));
  TRY(detail::wait_ready(sock->get(), POLLOUT, &budget));
  // Writable only means that the attempt is over. SO_ERROR tells how it ended: 0 for connected,
  // otherwise the errno of the failure.
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(sock->get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
    return std::unexpected(os_error(errno));
  }
  if (err != 0) return std::unexpected(os_error(err));
  return sock;
}

// Port 0 asks the system for a free port; local_address tells afterwards which one it gave.
IoResult<Socket> listen_loopback(int backlog) {
  auto sock = tcp_socket();
  if (!sock) return sock;
  sockaddr_in sa = to_sockaddr(SocketAddress::loopback(0));
  if (::bind(sock->get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0 ||
      ::listen(sock->get(), backlog) != 0) {
    return std::unexpected(os_error(errno));
  }
  return sock;
}

IoResult<SocketAddress> local_address(const Socket& socket) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    return std::unexpected(os_error(errno));
  }
  // Another family lays out its address differently, and its bytes would be misread as an IPv4
  // address and port.
  if (sa.sin_family != AF_INET) return std::unexpected(os_error(EAFNOSUPPORT));
  return from_sockaddr(sa);
}

// The flags are given again because on Linux an accepted socket does not inherit them from its
// listener. `peer` is written only on success.
IoResult<Socket> accept_connection(const Socket& listener, SocketAddress* peer) {
  for (;;) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    int fd = ::accept4(listener.get(), reinterpret_cast<sockaddr*>(&sa), &len,
                       SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
      if (peer) *peer = from_sockaddr(sa);
      return Socket(fd);
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      return std::unexpected(IoError{IoError::Kind::WouldBlock, errno, "no pending connection"});
    }
    return std::unexpected(os_error(errno));
  }
}

}  // namespace common::protocol
