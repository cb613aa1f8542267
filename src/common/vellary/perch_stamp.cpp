// The store's perch stamp: a token rewritten by every write that can change
// which perch a session's hooks find (a record, a `ready` marker). A hook
// that found no perch keeps the token it read before its search; while the
// token is the same the answer stands, without reading the store again.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "common/file.h"
#include "common/random.h"
#include "common/vellary.h"
#include "common/vellary/snapshot.h"

namespace common::vellary {
namespace {

// Longer than any token an earlier version kept, so none can match one.
constexpr size_t TOKEN_BYTES = 16;

}  // namespace

path perch_stamp_path() { return vellary_dir() / ".perch-stamp"; }

void snapshot::write_stamp_token() {
  std::string token = random::hex_token(TOKEN_BYTES);
  // A token that cannot be written would leave the old one standing for a
  // stale answer: the stamp is removed instead, and no answer is kept
  // under a missing one.
  // Not flushed to disk: an answer kept under it names the asking process's
  // parent, which no process has after a crash, so a lost token is harmless,
  // and a flush would slow every record write.
  auto where = perch_stamp_path();
  auto tmp = where;
  tmp += ".tmp." + std::to_string(::getpid()) + "." + token;
  bool written = false;
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) {
    bool filled = !file::write_all(fd, token);
    written = ::close(fd) == 0 && filled && ::rename(tmp.c_str(), where.c_str()) == 0;
    if (!written) ::unlink(tmp.c_str());
  }
  if (!written) {
    std::error_code ec;
    std::filesystem::remove(where, ec);
  }
}

void touch_perch_stamp() {
  snapshot::forget();
  snapshot::write_stamp_token();
}

std::optional<std::string> read_perch_stamp() {
  auto text = file::read_to_string(perch_stamp_path());
  if (!text || text->size() != 2 * TOKEN_BYTES) return std::nullopt;
  return *text;
}

}  // namespace common::vellary
