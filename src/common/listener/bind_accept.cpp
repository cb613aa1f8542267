#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "common/id_validate.h"
#include "common/listener.h"
#include "common/registry.h"
#include "common/vellary.h"

namespace common::listener {

using protocol::Clock;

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
  l.socket_ = std::move(*sock);
  l.address_ = *addr;
  auto ms = std::max<int64_t>(accept_timeout.count(), 0);
  l.accept_timeout_ms = static_cast<uint32_t>(std::min<int64_t>(ms, UINT32_MAX));
  return l;
}

bool poll_readable(const protocol::Socket& socket, int32_t wait_ms) {
  pollfd p{socket.get(), POLLIN, 0};
  int n = ::poll(&p, 1, std::max(wait_ms, 0));
  return n > 0 && (p.revents & POLLIN) != 0;
}

std::optional<std::string> accept_one_message(PerchListener& listener) {
  auto conn = protocol::accept_connection(listener.socket());
  if (!conn) return std::nullopt;
  auto text = protocol::read_message(*conn, Clock::now() + FRAME_READ_TIMEOUT);
  if (!text) return std::nullopt;
  return std::move(*text);
}

std::optional<std::string> accept_blocking_until(PerchListener& listener,
                                                 protocol::Deadline deadline) {
  int64_t t = listener.accept_timeout_ms.value_or(DEFAULT_ACCEPT_TIMEOUT_MS);
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  int64_t r = std::clamp<int64_t>(left.count(), 0, INT32_MAX);
  auto wait = static_cast<int32_t>(std::min({r, t, int64_t{INT32_MAX}}));
  if (!poll_readable(listener.socket(), wait)) return std::nullopt;
  return accept_one_message(listener);
}

}  // namespace common::listener
