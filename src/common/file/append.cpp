#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/fd.h"
#include "common/file.h"

namespace common::file {

void append_private(const path& file, std::string_view text) {
  fd::Fd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid()) return;
  ::fchmod(fd.get(), 0600);
  (void)write_all(fd.get(), text);
}

}  // namespace common::file
