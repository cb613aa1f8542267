#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

#include "common/fd.h"
#include "common/file.h"
#include "common/random.h"

namespace common::file {
namespace {

using fd::Fd;
using fd::last_error;

// A temporary name no other writer of the same target can pick: two writers
// sharing one temporary could rename each other's half-written file.
path unique_sibling(const path& target) {
  static std::atomic<unsigned> counter{0};
  static const std::string salt = random::hex_token(4);
  std::string name = target.filename().empty() ? std::string("epoch") : target.filename().string();
  name += ".tmp." + std::to_string(::getpid()) + "." + salt + "." +
          std::to_string(counter++);
  return target.parent_path() / name;
}

}  // namespace

std::error_code create_private_dirs(const path& dir) {
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return {};
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    if (auto parent_ec = create_private_dirs(dir.parent_path())) return parent_ec;
  }
  if (::mkdir(dir.c_str(), 0700) == 0) return {};
  auto err = last_error();
  // Another process may have made it meanwhile; a file of that name is no folder.
  if (err == std::errc::file_exists && std::filesystem::is_directory(dir, ec)) return {};
  return err;
}

std::error_code write_all(int fd, std::string_view contents) {
  while (!contents.empty()) {
    ssize_t n = ::write(fd, contents.data(), contents.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    contents.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

namespace {

// The temporary of `how`, created: a named one made anew, else a fresh
// unique name; `tmp` is where it went.
std::expected<Fd, std::error_code> create_temporary(const path& target, const Replacement& how,
                                                    path& tmp) {
  constexpr int FLAGS = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  if (!how.temporary_suffix.empty()) {
    tmp = target;
    tmp += how.temporary_suffix;
    // The writer's own name: whatever stands there goes.
    ::unlink(tmp.c_str());
    return Fd::open(tmp, FLAGS, how.mode);
  }
  for (int attempt = 0; attempt < 8; ++attempt) {
    tmp = unique_sibling(target);
    auto fd = Fd::open(tmp, FLAGS, how.mode);
    if (fd || fd.error() != std::errc::file_exists) return fd;
  }
  return std::unexpected(std::make_error_code(std::errc::file_exists));
}

}  // namespace

std::expected<void, std::error_code> atomic_replace(const path& target, const Replacement& how,
                                                    const FillFn& fill) {
  path tmp;
  auto fd = create_temporary(target, how, tmp);
  if (!fd) return std::unexpected(fd.error());
  // Written, flushed and closed before the rename, so that a crash leaves
  // the old file or the new one, never an empty one.
  auto done = [&]() -> std::expected<void, std::error_code> {
    // The umask may have taken bits the caller asked for.
    if (::fchmod(fd->get(), how.mode) != 0) return std::unexpected(last_error());
    if (auto ec = fill(fd->get())) return std::unexpected(ec);
    if (how.flush && ::fsync(fd->get()) != 0) return std::unexpected(last_error());
    if (auto ec = fd->close()) return std::unexpected(ec);
    return {};
  }();
  if (done && ::rename(tmp.c_str(), target.c_str()) != 0) done = std::unexpected(last_error());
  if (!done) ::unlink(tmp.c_str());
  return done;
}

std::expected<void, std::error_code> atomic_write_string(const path& target,
                                                        std::string_view contents,
                                                        const Replacement& how) {
  return atomic_replace(target, how, [&](int fd) { return write_all(fd, contents); });
}

std::expected<void, std::error_code> atomic_write_string(const path& target,
                                                        std::string_view contents, mode_t mode) {
  return atomic_write_string(target, contents, Replacement{.mode = mode});
}

std::expected<void, std::error_code> atomic_write_string(const path& target,
                                                        std::string_view contents) {
  return atomic_write_string(target, contents, Replacement{});
}

std::expected<void, std::error_code> replace_cache_file(const path& target,
                                                        std::string_view contents) {
  return atomic_write_string(target, contents, Replacement{.flush = false});
}

}  // namespace common::file
