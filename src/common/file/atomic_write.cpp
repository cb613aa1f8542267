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

std::expected<void, std::error_code> replace_file(const path& target, mode_t mode,
                                                  const FillFn& fill, bool flush) {
  path tmp;
  std::expected<Fd, std::error_code> fd = std::unexpected(std::error_code());
  for (int attempt = 0; attempt < 8 && !fd; ++attempt) {
    tmp = unique_sibling(target);
    fd = Fd::open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (!fd && fd.error() != std::errc::file_exists) return std::unexpected(fd.error());
  }
  if (!fd) return std::unexpected(std::make_error_code(std::errc::file_exists));
  // Written, flushed and closed before the rename, so that a crash leaves
  // the old file or the new one, never an empty one.
  auto done = [&]() -> std::expected<void, std::error_code> {
    // The umask may have taken bits the caller asked for.
    if (::fchmod(fd->get(), mode) != 0) return std::unexpected(last_error());
    if (auto ec = fill(fd->get())) return std::unexpected(ec);
    if (flush && ::fsync(fd->get()) != 0) return std::unexpected(last_error());
    if (::close(fd->release()) != 0) return std::unexpected(last_error());
    return {};
  }();
  if (done && ::rename(tmp.c_str(), target.c_str()) != 0) done = std::unexpected(last_error());
  if (!done) ::unlink(tmp.c_str());
  return done;
}

}  // namespace

std::expected<void, std::error_code> atomic_replace(const path& target, mode_t mode,
                                                    const FillFn& fill) {
  return replace_file(target, mode, fill, true);
}

std::expected<void, std::error_code> replace_cache_file(const path& target,
                                                        std::string_view contents) {
  return replace_file(target, 0600, [&](int fd) { return write_all(fd, contents); }, false);
}

std::expected<void, std::error_code> atomic_write_string(const path& target,
                                                        std::string_view contents, mode_t mode) {
  return atomic_replace(target, mode, [&](int fd) { return write_all(fd, contents); });
}

std::expected<void, std::error_code> atomic_write_string(const path& target,
                                                        std::string_view contents) {
  return atomic_write_string(target, contents, 0600);
}

}  // namespace common::file
