// Reading files and streams to their end. A file may be one that someone
// other than the user put in place: a cloned repository's `.claude` folder,
// or a settings file. Such a file can be a link to a device, a FIFO or a
// file of any size; none of them may hang or exhaust the reader.

#include <fcntl.h>
#include <poll.h>
#include <stdio_ext.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

// Waits until `fd` has something to read (or its end, or an error). False
// when it cannot be waited on.
bool wait_readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  for (;;) {
    if (::poll(&p, 1, -1) >= 0) return true;
    if (errno != EINTR) return false;
  }
}

// Whether a read that finds nothing yet waits for more (standard input,
// which its opener may have made non-blocking) or fails.
enum class Empty { Fails, Waits };

// Reads `fd` to its end straight into `out`, which starts with `room` and
// doubles whenever it is full: no buffer on the stack, whose first touch
// costs a short-lived process a page fault, and no copy. The read that finds
// the end goes into the room left over. Stops once more than `max_bytes` are
// held. A regular file whose size is `whole` ends with a read short of the
// room that brings it to that size, where another read would only find the
// end: a record is read with one read.
std::error_code read_into(int fd, std::string& out, size_t max_bytes, size_t room,
                          Empty empty = Empty::Fails, size_t whole = SIZE_MAX) {
  // Never room for more than one byte past the bound.
  size_t most = max_bytes < SIZE_MAX ? max_bytes + 1 : SIZE_MAX;
  out.reserve(std::min(room, most));
  for (;;) {
    size_t old = out.size();
    if (out.capacity() == old) out.reserve(std::min(2 * old, most));
    size_t want = out.capacity() - old;
    // One byte past the bound is enough to tell a file that is too long.
    if (size_t left = max_bytes - old; left < want) want = left + 1;
    ssize_t n = 0;
    out.resize_and_overwrite(old + want, [&](char* p, size_t) {
      n = ::read(fd, p + old, want);
      return old + (n > 0 ? static_cast<size_t>(n) : 0);
    });
    if (n < 0) {
      if (errno == EINTR) continue;
      bool nothing_yet = errno == EAGAIN || errno == EWOULDBLOCK;
      if (nothing_yet && empty == Empty::Waits && wait_readable(fd)) continue;
      return last_error();
    }
    if (n == 0) return {};
    if (out.size() > max_bytes) return std::make_error_code(std::errc::file_too_large);
    if (static_cast<size_t>(n) < want && out.size() == whole) return {};
  }
}

// Enough for a record, a hook's input or a /proc file in one read.
constexpr size_t FIRST_ROOM = 1024;

// The stdio way, for a stream that has been read through its buffer before.
[[gnu::noinline]] std::expected<std::string, std::error_code> read_buffered(std::FILE* in,
                                                                           size_t max_bytes) {
  std::string out;
  char buf[65536];
  for (;;) {
    size_t n = std::fread(buf, 1, sizeof buf, in);
    if (n > max_bytes - out.size()) return failure(std::errc::file_too_large);
    out.append(buf, n);
    if (n == sizeof buf) continue;
    // A short count at the end of the input ends the read: asking again
    // would cost a read, and on a terminal a second end-of-file keystroke.
    if (!std::ferror(in)) return out;
    auto e = last_error();
    bool nothing_yet = e == std::errc::resource_unavailable_try_again ||
                       e == std::errc::operation_would_block || e == std::errc::interrupted;
    if (!nothing_yet) return std::unexpected(e);
    std::clearerr(in);
    int fd = ::fileno(in);
    if (e != std::errc::interrupted && (fd < 0 || !wait_readable(fd))) return std::unexpected(e);
  }
}

}  // namespace

std::expected<std::string, std::error_code> read_stream(std::FILE* in, size_t max_bytes) {
  // A stream without a buffer has never been read through stdio, so nothing
  // of it is held there: its descriptor is read directly, which spares a
  // short-lived process the buffer and the stdio read path. A stream in
  // memory has no descriptor.
  int fd = ::fileno(in);
  if (fd < 0 || __fbufsize(in) != 0) return read_buffered(in, max_bytes);
  std::string out;
  if (auto e = read_into(fd, out, max_bytes, FIRST_ROOM, Empty::Waits)) return std::unexpected(e);
  return out;
}

std::expected<std::string, std::error_code> read_named_input(const path& file,
                                                             size_t max_bytes) {
  TRY_ASSIGN(auto fd, Fd::open(file, O_RDONLY | O_NOCTTY | O_CLOEXEC));
  std::string out;
  if (auto e = read_into(fd.get(), out, max_bytes, FIRST_ROOM, Empty::Waits)) {
    return std::unexpected(e);
  }
  return out;
}

std::expected<std::string, std::error_code> read_fd_to_string(int fd) {
  return read_fd_to_string(fd, SIZE_MAX);
}

std::expected<std::string, std::error_code> read_fd_to_string(int fd, size_t max_bytes) {
  std::string out;
  if (auto e = read_into(fd, out, max_bytes, FIRST_ROOM)) return std::unexpected(e);
  return out;
}

std::expected<std::string, std::error_code> read_regular_fd(int fd, size_t max_bytes) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(last_error());
  if (!S_ISREG(st.st_mode)) return failure(std::errc::invalid_argument);
  if (static_cast<uint64_t>(st.st_size) > max_bytes) return failure(std::errc::file_too_large);
  // A file that grows while it is read is held to the bound all the same;
  // one that does not is read in one go.
  std::string out;
  auto size = static_cast<size_t>(st.st_size);
  if (auto e = read_into(fd, out, max_bytes, size + 1, Empty::Fails, size)) {
    return std::unexpected(e);
  }
  return out;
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

std::string read_failure_text(std::error_code error, size_t max_bytes) {
  if (error == std::errc::file_too_large) {
    constexpr size_t MIB = size_t{1} << 20;
    std::string bound = max_bytes % MIB == 0 ? std::to_string(max_bytes / MIB) + " MiB"
                                             : std::to_string(max_bytes) + " bytes";
    return "too large (over " + bound + ")";
  }
  if (error == std::errc::invalid_argument) return "not a regular file";
  if (error == std::errc::too_many_symbolic_link_levels) return "a symbolic link";
  if (error == std::errc::operation_not_permitted) return "owned by another user";
  return error.message();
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
    if (last) {
      // A folder others may write in holds files they put there: only the
      // user's own is read.
      struct stat st {};
      if (::fstat(next.get(), &st) != 0) return std::unexpected(last_error());
      if (owned_regular(st) == Owned::OtherUser) return failure(std::errc::operation_not_permitted);
      return read_regular_fd(next.get(), max_bytes);
    }
    dir = std::move(next);
  }
  return failure(std::errc::invalid_argument);
}

}  // namespace common::file
