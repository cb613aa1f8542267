#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "common/fd.h"
#include "common/json.h"
#include "common/listener.h"
#include "common/registry.h"
#include "common/spool.h"
#include "common/vellary/perch_life.h"

namespace common::listener {

using protocol::Clock;
using protocol::IoError;

PerchListener::~PerchListener() {
  if (!socket_.valid()) return;  // moved from
  if (!released) {
    // Only our own row and card: a listener that registered this id since
    // keeps its. The card goes first, so that no card outlives its row.
    auto pid = static_cast<uint32_t>(::getpid());
    registry::withdraw_card_if_unchanged(id_, address_.to_string(), pid, dir_);
    (void)registry::unregister_if_unchanged(id_, address_.to_string(), pid, dir_);
  }
  spool_backlog();
  if (!released) set_info_pid_busy(info_path_, static_cast<uint32_t>(::getpid()));
  socket_.close();
}

// Senders whose connection the system has completed are waiting for their
// receipt; a reset makes each spool its message itself, but one killed
// meanwhile would lose it. So the frames already arriving or queued are read,
// side by side, and go to the perch's own spool. The grace runs from the last
// frame taken, not from the drop: on a loaded machine spooling the first
// frames can take longer than the grace, and the frames queued behind them
// are already sent. A connection silent for the grace, and any left at
// DROP_LIMIT, is reset. A frame that cannot be spooled is named on standard
// error and its connection reset, so that a sender still waiting spools it
// itself; after one that waited out DROP_SPOOL_WAIT, so are the rest.
void PerchListener::spool_backlog() {
  if (refuse_backlog) {
    for (Pending& p : pending_) protocol::reset_close(p.socket);
    pending_.clear();
    return;  // those not yet accepted are reset with the socket
  }
  auto last = Clock::now() + DROP_LIMIT;
  auto end = Clock::now() + DROP_GRACE;
  for (;;) {
    accept_pending();
    if (pending_.empty()) return;
    for (Pending& p : pending_) p.until = std::min(p.until, last);
    auto taken = next_frame(end);
    if (!taken) {
      if (Clock::now() >= end) break;
      continue;  // a signal: the drop goes on
    }
    auto parts = protocol::parse_frame_text(taken->text);
    if (auto r = spool::spool_message(id_, parts.sender, parts.body, dir_, DROP_SPOOL_WAIT); !r) {
      std::string from = parts.sender.empty() ? "an anonymous sender"
                                              : json::dump_compact(json::Json(parts.sender));
      std::fprintf(stderr, "WARNING: a message from %s to %s was not spooled: %s\n",
                   from.c_str(), id_.c_str(), r.error().message.c_str());
      if (r.error().retryable()) break;
    } else {
      taken->confirm();
    }
    end = std::min(last, Clock::now() + DROP_GRACE);
  }
  for (Pending& p : pending_) protocol::reset_close(p.socket);
  pending_.clear();
}

void set_info_pid_busy(const std::filesystem::path& info_path, uint32_t owner) {
  vellary::edit_record(info_path, [owner](json::Json& doc) {
    auto& pid = doc["pid"];
    // A newer poll of the perch, or a setup, may have written the record since.
    if (!pid.is_number_unsigned() || pid.get<uint64_t>() != owner) return false;
    pid = "BUSY";
    doc.erase("pid_start");  // of the process that no longer listens
    return true;
  });
}

}  // namespace common::listener
