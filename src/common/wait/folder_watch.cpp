// A folder's changes through inotify, for a wait on something that another
// process writes there (a record renamed into place, a marker file).

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/wait.h"

namespace common::wait {
namespace fs = std::filesystem;

namespace {

// An entry that appears (made, or renamed into place), is written or goes;
// the folder itself removed or moved. IN_ONLYDIR: a file of the same name
// on the way is no folder to watch.
constexpr uint32_t CHANGES = IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE |
                             IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

}  // namespace

FolderWatch FolderWatch::open(fs::path folder) {
  FolderWatch w;
  w.inotify_ = fd::Fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  // One spelling, so that the walk up from it meets it again.
  w.folder_ = folder.lexically_normal();
  if (!w.folder_.has_filename() && w.folder_.has_relative_path()) w.folder_ = w.folder_.parent_path();
  return w;
}

void FolderWatch::rearm() {
  if (!valid()) return;
  alignas(inotify_event) char buf[4096];
  for (;;) {
    ssize_t n = ::read(inotify_.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
      inotify_event e;
      std::memcpy(&e, buf + at, sizeof e);
      // The folder went or moved away: watched from above again.
      if (at_folder_ && e.wd == folder_wd_ && (e.mask & (IN_IGNORED | IN_MOVE_SELF)) != 0) {
        if ((e.mask & IN_MOVE_SELF) != 0) (void)::inotify_rm_watch(inotify_.get(), folder_wd_);
        at_folder_ = false;
      }
      at += static_cast<ssize_t>(sizeof(inotify_event) + e.len);
    }
  }
  while (!at_folder_) {
    fs::path dir = folder_;
    int wd = -1;
    while ((wd = ::inotify_add_watch(inotify_.get(), dir.c_str(), CHANGES)) < 0) {
      // Unwatchable (no permission, no watches left): the caller paces itself.
      if ((errno != ENOENT && errno != ENOTDIR) || dir.empty() || dir == dir.parent_path()) {
        inotify_.close();
        return;
      }
      dir = dir.parent_path();
    }
    if (dir == folder_) {
      folder_wd_ = wd;
      at_folder_ = true;
      return;
    }
    // Watched from `dir` on, nothing made there later is missed; the next
    // folder down may have been made before, which no event will tell.
    std::error_code ec;
    if (!fs::is_directory(dir / *folder_.lexically_relative(dir).begin(), ec)) return;
  }
}

}  // namespace common::wait
