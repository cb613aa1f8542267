#include <unistd.h>

#include <cerrno>

#include "common/file.h"
#include "common/json.h"
#include "common/listener.h"
#include "common/registry.h"
#include "common/spool.h"
#include "common/types.h"
#include "common/vellary.h"
#include "common/vellary_history.h"

namespace common::listener {

using protocol::Clock;
using protocol::IoError;

PerchListener::~PerchListener() {
  if (!socket_.valid()) return;  // moved from
  if (!released) {
    // Only our own row: a listener that registered this id since keeps its.
    (void)registry::unregister_if_unchanged(id_, address_.to_string(),
                                            static_cast<uint32_t>(::getpid()), dir_);
  }
  spool_backlog();
  if (!released) set_info_pid_busy(info_path_);
  socket_.close();
}

// Senders whose connection the system has completed already count their
// frame as delivered; closing the socket would reset them and lose it. So
// every connection still queued is taken, without waiting for new ones, and
// its frame goes to the perch's own spool.
void PerchListener::spool_backlog() {
  for (;;) {
    auto conn = protocol::accept_connection(socket_);
    if (!conn) {
      if (conn.error().kind == IoError::Kind::Os && conn.error().code == ECONNABORTED) continue;
      return;
    }
    auto text = protocol::read_message(*conn, Clock::now() + FRAME_READ_TIMEOUT);
    if (!text) continue;
    auto parts = protocol::parse_frame_text(*text);
    (void)spool::spool_message(id_, parts.sender, parts.body, dir_);
  }
}

void set_info_pid_busy(const std::filesystem::path& info_path) {
  // The same lock as every other read-modify-write of the record (session id
  // patches, history appends), so neither update loses the other's fields.
  auto lock = file::FileLock::acquire(file::record_lock_path(info_path),
                                         file::RECORD_LOCK_WAIT);
  if (!lock) return;
  auto text = file::read_to_string(info_path);
  if (!text || !types::parse_info_json(*text)) return;
  auto doc = json::parse_strict(*text);
  if (!doc || !doc->is_object()) return;
  auto& pid = (*doc)["pid"];
  if (pid == "BUSY") return;
  pid = "BUSY";
  (void)file::atomic_write_string(info_path, json::dump_compact(*doc));
}

}  // namespace common::listener
