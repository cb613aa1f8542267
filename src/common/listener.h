#pragma once

// A perch's loopback listener: bound to 127.0.0.1 on a port the system
// chooses, registered in the agent registry so that senders find it, taking
// one frame per connection, and only from a process of its own user.
//
// Calling sequence (one owner, one thread):
//   auto l = bind_perch_listener(id, std::chrono::milliseconds(500));
//   while (...) if (auto text = accept_blocking_until(*l, deadline)) ...;
//   // or, to give the receipt only once the frame is safe:
//   if (auto f = take_frame_until(*l, deadline)) { print(f->text); f->confirm(); }
//   // dropping `l`: unregisters, spools the frames still arriving or
//   // waiting in the backlog, marks info.json "BUSY", closes.
// The text handed out is the frame's payload as sent: its "__REPLY_TO__:"
// line and final line feed included (`protocol::parse_frame_text` splits
// them). Binding writes neither `info.json` nor `ready`; setting the perch up
// is the caller's business.

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/fd.h"
#include "common/protocol.h"
#include "common/sqlite.h"

namespace common::listener {

constexpr uint32_t DEFAULT_ACCEPT_TIMEOUT_MS = 500;
constexpr int LISTEN_BACKLOG = 128;
// How long an accepted connection may take to deliver its whole frame. The
// connections are read side by side, so a peer that connects and stays
// silent holds up nobody else; it is reset once this has passed.
constexpr std::chrono::milliseconds FRAME_READ_TIMEOUT{3000};
// How long a dropped listener waits for the next frame of the connections
// already made, and how long it reads them in all; the senders of those it
// resets then spool their own.
constexpr std::chrono::milliseconds DROP_GRACE{500};
constexpr std::chrono::milliseconds DROP_LIMIT{10000};
// How long the drop waits for the spool's write lock for a frame: well
// within its sender's wait for the receipt, so that it is never told
// "(spooled)" of a frame spooled here as well. Once one frame could not be
// spooled, the rest are reset at once, for their senders to spool.
constexpr std::chrono::milliseconds DROP_SPOOL_WAIT{1000};
// The most connections read at once; later ones wait in the backlog.
constexpr size_t MAX_OPEN_CONNECTIONS = 256;

class PerchListener;

// --- Who may send. Any local user can connect to a listener's port, so a
// connection is taken only from a socket of this process's own effective
// user (root's count only for a listener of root's), asked of the kernel by
// the connection's addresses; any other, and one whose socket has already
// closed (the kernel keeps no owner for it), is reset unread.

// The owner of the open socket whose own end is `peer` and whose far end is
// `local`; none when there is no such socket open (gone, or closed and
// waiting out its time); an error when it could not be asked.
using PeerOwner = std::expected<std::optional<uid_t>, std::error_code>;
// Asked of the kernel's socket diagnostics on the netlink socket `netlink`
// (NETLINK_SOCK_DIAG), the request numbered `seq`: one request, one answer.
// ENOENT both for no such socket and for a kernel without TCP diagnostics.
[[nodiscard]]
PeerOwner peer_owner_by_diag(int netlink, uint32_t seq, const protocol::SocketAddress& local,
                             const protocol::SocketAddress& peer);
// The same read from `table` (the system's list of every TCP socket), or,
// `mapped`, from the list of IPv6 sockets, where an IPv6 socket that
// connected to an IPv4 address names it ::ffff:A.B.C.D.
[[nodiscard]]
PeerOwner peer_owner_by_proc(const protocol::SocketAddress& local,
                             const protocol::SocketAddress& peer,
                             const char* table = "/proc/net/tcp", bool mapped = false);

// The check a listener makes of each connection, holding its netlink socket
// between them; the table is read only when the diagnostics do not answer.
class PeerCheck {
 public:
  [[nodiscard]]
  bool is_own_user(const protocol::SocketAddress& local, const protocol::SocketAddress& peer);

 private:
  fd::Fd netlink_;
  bool netlink_broken_ = false;
  uint32_t seq_ = 0;
};

// A frame taken in, its connection still open. `confirm` closes it in order,
// the sender's receipt; dropped unconfirmed, or with its process killed, the
// connection is reset instead and the sender spools the message itself. So a
// receipt is never given for a frame that a kill can still lose.
struct Frame {
  std::string text;
  protocol::Socket connection;
  void confirm() { protocol::close_in_order(connection); }
};

// Binds, reads the bound address and registers it for `id` in the store's
// registry. Errors: "Invalid perch id: ID", "Failed to bind TCP listener: ...",
// "Failed to get local address: ...", "Failed to register address: ...".
[[nodiscard]]
std::expected<PerchListener, std::string> bind_perch_listener(
    std::string_view id, std::chrono::milliseconds accept_timeout);

class PerchListener {
 public:
  ~PerchListener();
  PerchListener(PerchListener&& other) noexcept = default;
  PerchListener& operator=(PerchListener&&) = delete;
  PerchListener(const PerchListener&) = delete;
  PerchListener& operator=(const PerchListener&) = delete;

  const std::string& id() const { return id_; }
  // The store folder the registry row was written in.
  const std::filesystem::path& dir() const { return dir_; }
  const std::filesystem::path& info_path() const { return info_path_; }
  const protocol::SocketAddress& address() const { return address_; }
  const protocol::Socket& socket() const { return socket_; }

  // The longest single wait for a connection; absent means 500 ms. Values
  // beyond the 32-bit signed range wait at most that long.
  std::optional<uint32_t> accept_timeout_ms;
  // When true, dropping leaves the registry row and `info.json` as they are
  // (what waits in the backlog is still spooled).
  bool released = false;
  // When true, dropping resets the connections still arriving instead of
  // spooling their frames: an owner that can no longer pass frames on
  // tells their senders so, who spool them themselves.
  bool refuse_backlog = false;
  // The signal mask to wait with (ppoll), for an owner that keeps its stop
  // signals blocked everywhere else: a stop signal then interrupts the wait,
  // and can never arrive between the owner's last look at its flag and the
  // wait. None: the wait keeps the current mask.
  std::optional<sigset_t> wait_mask;

 private:
  friend std::expected<PerchListener, std::string> bind_perch_listener(
      std::string_view, std::chrono::milliseconds);
  friend std::optional<Frame> take_frame_until(PerchListener&, protocol::Deadline);
  PerchListener() = default;

  // One accepted connection whose frame is still arriving.
  struct Pending {
    protocol::Socket socket;
    protocol::FrameReader reader;
    protocol::Deadline until;
  };
  // Accepts what the backlog holds, while there is room; each connection
  // accepted resets on any close but a confirmation, and one of another
  // user is reset at once. False when it stopped for want of room or of a
  // descriptor, not because none waits.
  bool accept_pending();
  // Waits until `end` for the first frame to complete on any connection and
  // hands it out; none when the time passed or a signal came. Connections
  // past their time are reset.
  [[nodiscard]]
  std::optional<Frame> next_frame(protocol::Deadline end);
  void spool_backlog();

  std::vector<Pending> pending_;
  PeerCheck peers_;
  std::string id_;
  std::filesystem::path dir_;
  std::filesystem::path info_path_;
  protocol::Socket socket_;
  protocol::SocketAddress address_;
  // A registry connection held, unused, while the listener lives: with one
  // connection always open, a sender's lookup finds the registry's WAL index
  // in place instead of rebuilding it.
  sqlite::Db registry_;
};

// Waits, at most until `deadline` and at most `accept_timeout_ms`, for one
// frame, reading every pending connection side by side. None when no frame
// completed in that time or a signal interrupted the wait; a connection whose
// frame was short, oversized, not UTF-8, without a body (`has_body`) or not
// complete within FRAME_READ_TIMEOUT is reset and forgotten. The caller loops.
[[nodiscard]]
std::optional<Frame> take_frame_until(PerchListener& listener, protocol::Deadline deadline);
// As `take_frame_until`, the frame confirmed at once: for a caller that
// loses nothing its sender could still send again when it is killed.
[[nodiscard]]
std::optional<std::string> accept_blocking_until(PerchListener& listener,
                                                 protocol::Deadline deadline);

// Sets `pid` of the perch record at `info_path` to "BUSY" while it names
// `owner` (the listening process), editing the JSON document so that every
// other key, known or not, keeps its value and place; written through the
// atomic write. A missing file, one that is not a valid perch record, or one
// naming another pid is left alone.
void set_info_pid_busy(const std::filesystem::path& info_path, uint32_t owner);

}  // namespace common::listener
