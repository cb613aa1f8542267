// Who is at the other end of a loopback connection. Any local user can
// connect to a listener's port, and the frame names its sender itself; the
// kernel alone knows whose socket connected. It is asked by the connection's
// exact addresses and ports (socket diagnostics over netlink: one request
// and one answer), and only where that cannot answer by a look through
// /proc/net/tcp.
//
// A socket that has closed lives on only as a time-wait remnant that keeps
// no owner (the kernel reports uid 0 for it), so a peer counts only while its
// socket is open: every sender of ours holds its connection until the
// receipt.

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/listener.h"

namespace common::listener {

using protocol::SocketAddress;

namespace {

// The timer the kernel names for a time-wait remnant, in both reports.
constexpr unsigned TIME_WAIT_TIMER = 3;

std::unexpected<std::error_code> failure(int err) {
  return std::unexpected(std::error_code(err, std::generic_category()));
}

// A state in which the socket still has its owner and is connected: not a
// listening socket, a half-open request or a remnant.
bool connected_state(unsigned state) {
  switch (state) {
    case TCP_ESTABLISHED:
    case TCP_FIN_WAIT1:
    case TCP_FIN_WAIT2:
    case TCP_CLOSE_WAIT:
    case TCP_LAST_ACK:
    case TCP_CLOSING:
      return true;
    default:
      return false;
  }
}

uint32_t network_order(const SocketAddress& a) {
  uint32_t v = 0;
  std::memcpy(&v, a.octets, sizeof v);
  return v;
}

// Whether the diagnostics' address `words` of a socket of `family` is `a`. An
// IPv6 socket that reached our IPv4 listener did so at ::ffff:127.0.0.1, and
// is answered for in that form.
bool same_address(uint8_t family, const uint32_t (&words)[4], const SocketAddress& a) {
  if (family == AF_INET) return words[0] == network_order(a);
  return family == AF_INET6 && words[0] == 0 && words[1] == 0 && words[2] == htonl(0xffff) &&
         words[3] == network_order(a);
}

// The owner in the diagnostics' answer for the socket whose own end is
// `peer`. A socket of other addresses in its place (a listening socket on
// that port, which the lookup falls back to) is no such socket.
PeerOwner read_answer(const nlmsghdr* h, const SocketAddress& local, const SocketAddress& peer) {
  if (h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return failure(EPROTO);
  const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
  if (m->id.idiag_sport != htons(peer.port) || m->id.idiag_dport != htons(local.port) ||
      !same_address(m->idiag_family, m->id.idiag_src, peer) ||
      !same_address(m->idiag_family, m->id.idiag_dst, local)) {
    return std::optional<uid_t>();
  }
  if (m->idiag_timer == TIME_WAIT_TIMER || !connected_state(m->idiag_state)) {
    return std::optional<uid_t>();
  }
  return std::optional<uid_t>(m->idiag_uid);
}

}  // namespace

PeerOwner peer_owner_by_diag(int netlink, uint32_t seq, const SocketAddress& local,
                             const SocketAddress& peer) {
  struct {
    nlmsghdr header;
    inet_diag_req_v2 body;
  } request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = NLM_F_REQUEST;
  request.header.nlmsg_seq = seq;
  request.body.sdiag_family = AF_INET;
  request.body.sdiag_protocol = IPPROTO_TCP;
  request.body.idiag_states = ~0u;
  // The socket asked for is the peer's: its own end is `peer`, its far end us.
  request.body.id.idiag_sport = htons(peer.port);
  request.body.id.idiag_dport = htons(local.port);
  request.body.id.idiag_src[0] = network_order(peer);
  request.body.id.idiag_dst[0] = network_order(local);
  request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t sent;
  do {
    sent = ::sendto(netlink, &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel),
                    sizeof kernel);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) return failure(errno);
  // The kernel answers within the send, so the answer is waiting; anything
  // else in the queue (an answer to an earlier request) is passed over.
  alignas(nlmsghdr) char buffer[8192];
  for (;;) {
    ssize_t got = ::recv(netlink, buffer, sizeof buffer, MSG_DONTWAIT);
    if (got < 0) {
      if (errno == EINTR) continue;
      return failure(errno == EAGAIN ? ETIMEDOUT : errno);
    }
    size_t left = static_cast<size_t>(got);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_seq != seq) continue;
      if (h->nlmsg_type == NLMSG_ERROR) {
        if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return failure(EPROTO);
        int err = -static_cast<const nlmsgerr*>(NLMSG_DATA(h))->error;
        return failure(err == 0 ? EPROTO : err);
      }
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
      return read_answer(h, local, peer);
    }
  }
}

PeerOwner peer_owner_by_proc(const SocketAddress& local, const SocketAddress& peer,
                             const char* table, bool mapped) {
  std::FILE* f = std::fopen(table, "re");
  if (f == nullptr) return failure(errno);
  // Addresses as the table prints them: each four bytes of the address as
  // one number of this machine's order, the port as a number; in the IPv6
  // table an IPv4 address is ::ffff:A.B.C.D.
  const char* prefix = mapped ? "0000000000000000" : "";
  char own_end[64], far_end[64];
  std::snprintf(own_end, sizeof own_end, "%s%s%08X:%04X", prefix, mapped ? "FFFF0000" : "",
                network_order(peer), peer.port);
  std::snprintf(far_end, sizeof far_end, "%s%s%08X:%04X", prefix, mapped ? "FFFF0000" : "",
                network_order(local), local.port);
  char line[512];
  PeerOwner found = std::optional<uid_t>();
  bool header = true;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::exchange(header, false)) continue;
    char at[64], to[64];
    unsigned state = 0, timer = 0, uid = 0;
    if (std::sscanf(line, " %*u: %63s %63s %x %*x:%*x %x:%*x %*x %u", at, to, &state, &timer,
                    &uid) != 5) {
      continue;
    }
    if (std::strcmp(at, own_end) != 0 || std::strcmp(to, far_end) != 0) continue;
    if (timer != TIME_WAIT_TIMER && connected_state(state)) found = std::optional<uid_t>(uid);
    break;
  }
  bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed) return failure(EIO);
  return found;
}

bool PeerCheck::is_own_user(const SocketAddress& local, const SocketAddress& peer) {
  if (!netlink_ && !netlink_broken_) {
    netlink_ = fd::Fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    netlink_broken_ = !netlink_;
  }
  PeerOwner owner = failure(ENOPROTOOPT);
  if (!netlink_broken_) owner = peer_owner_by_diag(netlink_.get(), ++seq_, local, peer);
  if (!owner) {
    // No answer by the exact address: "no such socket", or diagnostics this
    // kernel cannot give. The table tells the two apart; a socket it finds
    // that the diagnostics missed means they are of no use here.
    owner = peer_owner_by_proc(local, peer);
    if (owner && !*owner) owner = peer_owner_by_proc(local, peer, "/proc/net/tcp6", true);
    if (owner && *owner && !netlink_broken_) {
      netlink_broken_ = true;
      netlink_.close();
    }
  }
  return owner && *owner && **owner == ::geteuid();
}

}  // namespace common::listener
