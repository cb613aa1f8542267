#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "common/id_validate.h"
#include "common/listener.h"
#include "common/registry.h"
#include "common/vellary/home.h"
#include "common/vellary/paths.h"
#include "common/wait.h"

namespace common::listener {

using protocol::Clock;
using protocol::Deadline;

namespace {

// A sender that waited in vain for its receipt has spooled the message and
// reset the connection: its frame, complete only now, is the spooled row's
// twin and goes no further.
bool sender_gave_up(const protocol::Socket& s) {
  int err = 0;
  socklen_t len = sizeof err;
  return ::getsockopt(s.get(), SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err != 0;
}

}  // namespace

std::expected<PerchListener, std::string> bind_perch_listener(
    std::string_view id, std::chrono::milliseconds accept_timeout) {
  if (!id_validate::validate_id(id)) return std::unexpected("Invalid perch id: " + std::string(id));
  PerchListener l;
  l.id_ = std::string(id);
  l.dir_ = vellary::vellary_dir();
  l.info_path_ = vellary::info_file(id);
  auto sock = protocol::listen_loopback(LISTEN_BACKLOG);
  if (!sock) return std::unexpected("Failed to bind TCP listener: " + sock.error().message);
  auto addr = protocol::local_address(*sock);
  if (!addr) return std::unexpected("Failed to get local address: " + addr.error().message);
  if (auto r = registry::register_address(id, *addr, l.dir_); !r) {
    return std::unexpected("Failed to register address: " + r.error().message);
  }
  registry::publish_card(id, *addr, static_cast<uint32_t>(::getpid()), l.dir_);
  if (auto held = registry::open_registry(l.dir_)) l.registry_ = std::move(*held);
  l.socket_ = std::move(*sock);
  l.address_ = *addr;
  auto ms = std::max<int64_t>(accept_timeout.count(), 0);
  l.accept_timeout_ms = static_cast<uint32_t>(std::min<int64_t>(ms, UINT32_MAX));
  return l;
}

bool PerchListener::accept_pending() {
  while (pending_.size() < MAX_OPEN_CONNECTIONS) {
    protocol::SocketAddress peer;
    auto conn = protocol::accept_connection(socket_, &peer);
    if (!conn) {
      const auto& e = conn.error();
      if (e.kind == protocol::IoError::Kind::Os && e.code == ECONNABORTED) continue;
      return e.kind == protocol::IoError::Kind::WouldBlock;
    }
    // Asked at once, while a sender of ours still holds its end; another
    // user's frame is never read, and its sender, reset, keeps it.
    if (!peers_.is_own_user(address_, peer)) {
      protocol::reset_close(*conn);
      continue;
    }
    protocol::reset_on_close(*conn);
    pending_.push_back({std::move(*conn), {}, Clock::now() + FRAME_READ_TIMEOUT});
  }
  return false;
}

std::optional<Frame> PerchListener::next_frame(Deadline end) {
  // Without room for another connection, or without a descriptor to spare,
  // the backlog is looked at again after this pause instead of at once.
  constexpr std::chrono::milliseconds RETRY_ACCEPT{100};
  std::vector<pollfd> fds;
  for (;;) {
    bool watch_backlog = accept_pending();
    auto now = Clock::now();
    Deadline wake = watch_backlog ? end : std::min(end, now + RETRY_ACCEPT);
    std::erase_if(pending_, [&](Pending& p) {
      if (p.until > now) return false;
      protocol::reset_close(p.socket);
      return true;
    });
    fds.clear();
    for (const auto& p : pending_) {
      fds.push_back({p.socket.get(), POLLIN, 0});
      wake = std::min(wake, p.until);
    }
    if (watch_backlog) fds.push_back({socket_.get(), POLLIN, 0});
    auto woke = wait::until(fds, wake, wait_mask ? &*wait_mask : nullptr);
    if (woke == wait::Woke::Signal) return std::nullopt;  // the caller looks at what the signal asked
    bool ready = woke == wait::Woke::Ready;
    // Read every ready connection once; the first frame to complete is handed
    // out at once and the others keep what they have read.
    size_t conns = pending_.size();
    std::vector<bool> done(conns, false);
    std::optional<Frame> frame;
    for (size_t i = 0; ready && i < conns && !frame; ++i) {
      if (fds[i].revents == 0) continue;
      auto& p = pending_[i];
      auto got = p.reader.read_available(p.socket);
      if (got && !*got) continue;
      // A frame without a body is a message `send` refuses: refused here too.
      if (got && !sender_gave_up(p.socket) && protocol::has_body(**got)) {
        frame = Frame{std::move(**got), std::move(p.socket)};
      } else {
        protocol::reset_close(p.socket);
      }
      done[i] = true;
    }
    size_t i = 0;
    std::erase_if(pending_, [&](const Pending&) { return done[i++]; });
    if (frame || Clock::now() >= end) return frame;
  }
}

std::optional<Frame> take_frame_until(PerchListener& listener, Deadline deadline) {
  int64_t t = listener.accept_timeout_ms.value_or(DEFAULT_ACCEPT_TIMEOUT_MS);
  auto now = Clock::now();
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
  int64_t wait = std::clamp<int64_t>(left.count(), 0, std::min<int64_t>(t, INT32_MAX));
  return listener.next_frame(now + std::chrono::milliseconds(wait));
}

std::optional<std::string> accept_blocking_until(PerchListener& listener, Deadline deadline) {
  auto taken = take_frame_until(listener, deadline);
  if (!taken) return std::nullopt;
  taken->confirm();
  return std::move(taken->text);
}

}  // namespace common::listener
