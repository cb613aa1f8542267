// Reading a file that someone other than the user may have put in place: a
// cloned repository's `.claude` folder, or a settings file. Such a file can be
// a link to a device, a FIFO or a file of any size; none of them may hang or
// exhaust the reader.

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <vector>

#include "common/fd.h"
#include "common/file.h"
#include "common/try.h"

namespace common::file {
namespace {

using fd::Fd;
using fd::last_error;

std::unexpected<std::error_code> failure(std::errc e) {
  return std::unexpected(std::make_error_code(e));
}

constexpr int READ_FLAGS = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

}  // namespace

std::expected<std::string, std::error_code> read_regular_fd(int fd, size_t max_bytes) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(last_error());
  if (!S_ISREG(st.st_mode)) return failure(std::errc::invalid_argument);
  if (static_cast<uint64_t>(st.st_size) > max_bytes) return failure(std::errc::file_too_large);
  // A file that grows while it is read is held to the bound all the same.
  return read_fd_to_string(fd, max_bytes);
}

std::expected<std::string, std::error_code> read_to_string(const path& file) {
  TRY_ASSIGN(auto fd, Fd::open(file, READ_FLAGS));
  return read_regular_fd(fd.get());
}

std::expected<std::string, std::error_code> read_regular_file(const path& file,
                                                              size_t max_bytes, Links links) {
  int flags = READ_FLAGS | (links == Links::Refuse ? O_NOFOLLOW : 0);
  TRY_ASSIGN(auto fd, Fd::open(file, flags));
  return read_regular_fd(fd.get(), max_bytes);
}

std::expected<std::string, std::error_code> read_regular_under(const path& root,
                                                               const path& relative,
                                                               size_t max_bytes) {
  if (relative.empty() || relative.is_absolute()) return failure(std::errc::invalid_argument);
  TRY_ASSIGN(auto dir, Fd::open(root, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  auto parts = std::vector<path>(relative.begin(), relative.end());
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::string& name = parts[i].native();
    if (name.empty() || name == "." || name == "..") return failure(std::errc::invalid_argument);
    bool last = i + 1 == parts.size();
    int flags = last ? READ_FLAGS | O_NOFOLLOW : O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    Fd next;
    for (;;) {
      next = Fd(::openat(dir.get(), name.c_str(), flags));
      if (next || errno != EINTR) break;
    }
    if (!next) return std::unexpected(last_error());
    if (last) return read_regular_fd(next.get(), max_bytes);
    dir = std::move(next);
  }
  return failure(std::errc::invalid_argument);
}

}  // namespace common::file
