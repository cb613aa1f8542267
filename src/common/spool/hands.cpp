// The hands' lock files as the drains read and write them (hands.h): their
// kind, and the record of what a holder has printed.

#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <string>
#include <string_view>

#include "common/spool/hands.h"

namespace common::spool::hands {
namespace {

constexpr std::string_view PRINTED = "printed ";
// Far above the most rows one hand takes (a hook block's window).
constexpr size_t RECORD_MAX = 64 * 1024;

Error lock_error(const std::error_code& e) {
  return Error{Error::Kind::Io, "spool drain lock: " + e.message()};
}

}  // namespace

Result<std::optional<file::FileLock>> take_left(const path& lock_file) {
  auto lock = file::FileLock::try_regular(lock_file);
  if (lock) return std::move(*lock);
  if (lock.error() == std::errc::timed_out) return std::nullopt;
  // A link, a socket (which no open takes), or another kind of file opened.
  if (lock.error() != std::errc::too_many_symbolic_link_levels &&
      lock.error() != std::errc::no_such_device_or_address &&
      lock.error() != std::errc::invalid_argument) {
    return std::unexpected(lock_error(lock.error()));
  }
  auto replaced = file::FileLock::replace_irregular(lock_file);
  if (replaced) return std::move(*replaced);
  if (replaced.error() == std::errc::timed_out) return std::nullopt;
  return std::unexpected(lock_error(replaced.error()));
}

bool says_in_hand(const path& lock_file) {
  struct stat st{};
  return ::lstat(lock_file.c_str(), &st) == 0 && (st.st_size > 0 || !S_ISREG(st.st_mode));
}

bool says_in_hand(const file::FileLock& lock) {
  struct stat st{};
  return ::fstat(lock.fd(), &st) == 0 && st.st_size > 0;
}

void say_printed(const file::FileLock& lock, std::span<const int64_t> ids) {
  if (ids.empty()) return;
  std::string record(PRINTED);
  for (int64_t id : ids) record.append(std::to_string(id)).push_back(' ');
  record.back() = '\n';
  if (record.size() > RECORD_MAX) return;
  // The file holds one byte until now, so a write cut short leaves no line.
  (void)::pwrite(lock.fd(), record.data(), record.size(), 0);
}

std::vector<int64_t> printed(const file::FileLock& lock) {
  std::string text(RECORD_MAX, '\0');
  ssize_t n = ::pread(lock.fd(), text.data(), text.size(), 0);
  if (n <= 0) return {};
  text.resize(static_cast<size_t>(n));
  auto end = text.find('\n');
  if (end == std::string::npos || !text.starts_with(PRINTED)) return {};
  std::string_view rest = std::string_view(text).substr(PRINTED.size(), end - PRINTED.size());
  std::vector<int64_t> ids;
  while (!rest.empty()) {
    int64_t id = 0;
    auto [next, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), id);
    if (ec != std::errc{} || id <= 0) return {};
    ids.push_back(id);
    rest.remove_prefix(static_cast<size_t>(next - rest.data()));
    if (rest.empty()) break;
    if (rest.front() != ' ') return {};
    rest.remove_prefix(1);
  }
  return ids;
}

}  // namespace common::spool::hands
