// Appending to the tool's own log files.

#include <fcntl.h>
#include <sys/stat.h>

#include "common/fd.h"
#include "common/file.h"

namespace common::file {

void append_private_log(const path& file, std::string_view text) {
  auto fd = fd::Fd::open(file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (!fd) return;
  // An older file keeps its mode through O_CREAT; the log is ours alone.
  ::fchmod(fd->get(), 0600);
  (void)write_all(fd->get(), text);
}

}  // namespace common::file
