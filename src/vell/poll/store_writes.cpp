// Whether the store takes writes, asked of its file system rather than read
// from the words of a failure (see store_writes.h `store_takes_writes`).

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "common/fd.h"
#include "common/vellary/home.h"
#include "vell/poll/store_writes.h"

namespace vell::poll {
namespace {

// A block's worth: a disk full but for a few bytes refuses it as well.
constexpr size_t PROBE_BYTES = 4096;

// The errors of a store that takes no writes, as opposed to a probe this
// file system does not allow (an unnamed file on one without them).
bool refuses_writes(int error) {
  return error == ENOSPC || error == EDQUOT || error == EROFS || error == EIO;
}

}  // namespace

bool store_takes_writes() {
  std::filesystem::path store = common::vellary::vellary_dir();
  struct statvfs st {};
  if (::statvfs(store.c_str(), &st) == 0) {
    uint64_t free_bytes = static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
    if ((st.f_flag & ST_RDONLY) != 0 || free_bytes < LOW_SPACE_BYTES ||
        (st.f_files != 0 && st.f_favail == 0)) {
      return false;
    }
  }
  // A failing disk, or a quota, shows only when written to: an unnamed file,
  // of which nothing is left however this process ends.
  auto probe = common::fd::Fd::open(store, O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (!probe) return !refuses_writes(probe.error().value());
  std::string block(PROBE_BYTES, '\0');
  ssize_t wrote = ::write(probe->get(), block.data(), block.size());
  if (wrote < 0) return !refuses_writes(errno);
  if (static_cast<size_t>(wrote) < block.size()) return false;
  if (::fdatasync(probe->get()) != 0) return !refuses_writes(errno);
  return true;
}

}  // namespace vell::poll
