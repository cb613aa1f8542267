#pragma once

// Files as the tool's records use them: read whole, replaced whole, and
// updated under a lock on a side file.
//
// Calling sequence for a read-modify-write of a record:
//   auto lock = FileLock::acquire(record_lock_path(record), RECORD_LOCK_WAIT);
//   if (!lock) ...;                       // give up: another writer hangs
//   auto text = read_to_string(record);   // edit ...
//   atomic_write_string(record, edited);  // readers see old or new, never half
//   // the lock is released when `lock` goes

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

#include <sys/stat.h>
#include <sys/types.h>

#include "common/fd.h"

namespace common::file {

using std::filesystem::path;

// Creates `dir` and missing parents with mode 0700.
[[nodiscard]]
std::error_code create_private_dirs(const path& dir);

// How `atomic_replace` writes the file that takes the target's place.
struct Replacement {
  // The new file's mode, umask aside.
  mode_t mode = 0600;
  // Whether the temporary reaches the disk before the rename, so that a
  // crash leaves the old file or the new one. Off only for a file whose loss
  // costs nothing but work (a cache, a token, a listener's card): after a
  // crash it may hold the old contents, none, or bytes that its readers take
  // for none.
  bool flush = true;
  // The temporary's name: the target's with this suffix. Empty for a name
  // unique per call. A named temporary is its writer's alone: whatever stands
  // there (a killed writer's leftover, a link, a FIFO) is removed first and
  // the file made anew, never written through.
  std::string temporary_suffix;
};

// The one writer of replaced files. Replaces `target` so that readers only
// ever see a whole file: `fill` writes a sibling temporary (created
// exclusively, with `how.mode`) through its descriptor and returns the error
// that abandons it; the temporary is flushed (unless `how.flush` is off),
// closed and renamed over the target. The target's folder is never created.
// On failure the target keeps its old contents and the temporary is removed.
using FillFn = std::function<std::error_code(int fd)>;
[[nodiscard]]
std::expected<void, std::error_code> atomic_replace(const path& target, const Replacement& how,
                                                    const FillFn& fill);
// The same with `contents` for the whole file.
[[nodiscard]]
std::expected<void, std::error_code> atomic_write_string(const path& target,
                                                        std::string_view contents,
                                                        const Replacement& how);
// The tool's own file (mode 0600), flushed.
[[nodiscard]]
std::expected<void, std::error_code> atomic_write_string(const path& target,
                                                        std::string_view contents);
// The same with the file mode `mode` (umask aside) instead of 0600, for a
// file that is the user's rather than the tool's.
[[nodiscard]]
std::expected<void, std::error_code> atomic_write_string(const path& target,
                                                        std::string_view contents, mode_t mode);
// A file that only saves work (a cache, whose loss costs a search and never
// changes an answer): mode 0600, not flushed.
[[nodiscard]]
std::expected<void, std::error_code> replace_cache_file(const path& target,
                                                        std::string_view contents);
// Writes all of `contents` to `fd`, retrying short and interrupted writes.
[[nodiscard]]
std::error_code write_all(int fd, std::string_view contents);

// Appends `text` to the log file `file`, created private (0600) and never
// through a symlink. Failures are ignored: a log never stops its writer.
void append_private_log(const path& file, std::string_view text);

// Reads everything from `fd` up to its end.
[[nodiscard]]
std::expected<std::string, std::error_code> read_fd_to_string(int fd);
// The same, failing with `errc::file_too_large` once more than `max_bytes`
// have come, before they are held.
[[nodiscard]]
std::expected<std::string, std::error_code> read_fd_to_string(int fd, size_t max_bytes);
// The one reader of what a command is handed: standard input, or a file the
// user names for it. Reads to the end, failing with `errc::file_too_large`
// once more than `max_bytes` have come (an endless input such as /dev/zero
// ends there, before more is held); the error of a read that failed. A
// stream with nothing to read yet (a non-blocking descriptor) is waited on,
// not taken for ended. C streams rather than iostreams: a binary that never
// touches std::cin skips their set-up, and every hook call starts this
// binary anew.
[[nodiscard]]
std::expected<std::string, std::error_code> read_stream(std::FILE* in, size_t max_bytes);
// The same for the file `file` the user named, opened as `cat` would open
// it: a pipe (`<(...)`, /dev/stdin) or a device is read like a file, and a
// FIFO waits for its writer.
[[nodiscard]]
std::expected<std::string, std::error_code> read_named_input(const path& file, size_t max_bytes);
// Reads a whole regular file, through a link; the error of the failed open
// or read. Opened non-blocking, so that a FIFO or device in a record's place
// never hangs the reader: any kind but a regular file is
// `errc::invalid_argument`, as unreadable as a file that is missing.
[[nodiscard]]
std::expected<std::string, std::error_code> read_to_string(const path& file);
// Reads the opened `fd` to its end when it is a regular file of at most
// `max_bytes` (`errc::invalid_argument` for any other kind,
// `errc::file_too_large` past the bound), for a caller that opens the file
// itself (non-blocking, below a folder's descriptor).
[[nodiscard]]
std::expected<std::string, std::error_code> read_regular_fd(int fd,
                                                            size_t max_bytes = SIZE_MAX);

// Whether a read follows a symbolic link to its target.
enum class Links { Refuse, Follow };

// Reads a file that may be a trap (a link to a device, a FIFO, a huge file):
// opened non-blocking, so that a FIFO or device never hangs the read; only a
// regular file is read (`errc::invalid_argument` for any other kind), of at
// most `max_bytes` (`errc::file_too_large`). With `Links::Refuse` a link in
// the file's place fails the open (`errc::too_many_symbolic_link_levels`).
[[nodiscard]]
std::expected<std::string, std::error_code> read_regular_file(const path& file,
                                                              size_t max_bytes,
                                                              Links links = Links::Refuse);
// What a failed bounded read above says of the file, for a line that names
// it: "too large (over 16 MiB)" (`max_bytes` as given to the read), "not a
// regular file", "a symbolic link", "owned by another user" (EPERM), else
// the system's text of `error`.
[[nodiscard]]
std::string read_failure_text(std::error_code error, size_t max_bytes);
// The same for the file `relative` (no "." or ".." in it) below the folder
// `root`, where no part of `relative` may be a link: a checkout's
// `.claude` that is a link to elsewhere is refused, not read through. The
// file must be the user's own (`errc::operation_not_permitted` otherwise):
// such a folder may be one that other users write in.
[[nodiscard]]
std::expected<std::string, std::error_code> read_regular_under(const path& root,
                                                               const path& relative,
                                                               size_t max_bytes);

// What a file is to a reader that takes only a regular file of the user's
// own (the effective user), from a folder that other users may write in (a
// shared checkout's `.claude`, Claude Code's transcripts). `st` is the
// caller's fstat of the file it opened, or its lstat, for which a link is
// no regular file.
enum class Owned { Yes, NotRegular, OtherUser };
[[nodiscard]]
Owned owned_regular(const struct stat& st);

// An exclusive advisory lock (flock) on `lock_file`, held for the object's
// life and released when the process ends in any way. The file is created
// when missing (its folder is not) and never removed. Every wait is
// bounded, and the kernel wakes a waiter at the release. A wait counts from
// when this process began to wait for the lock without a break: once a
// holder has kept it through a whole wait, a later wait of the process for
// it ends at once, until the holder lets go. However often a wait runs out,
// the process keeps one waiting thread and descriptor per lock file.
class FileLock {
 public:
  // Waits up to `wait` for the lock; when it stays taken, `lock_held`
  // (which compares equal to `errc::timed_out`).
  [[nodiscard]]
  static std::expected<FileLock, std::error_code> acquire(const path& lock_file,
                                                          std::chrono::milliseconds wait);
  // The same lock taken on folder `dir` itself, for a record in a folder
  // that is not ours to litter with a lock file.
  [[nodiscard]]
  static std::expected<FileLock, std::error_code> acquire_folder(const path& dir,
                                                                 std::chrono::milliseconds wait);
  // Takes the lock on `lock_file` at once or not at all (`errc::timed_out`),
  // for a lock file whose contents say something and so must be a regular
  // file: a link in its place fails the open
  // (`errc::too_many_symbolic_link_levels`), so does a socket
  // (`errc::no_such_device_or_address`), and any other kind is opened
  // without blocking (a FIFO) and refused (`errc::invalid_argument`).
  [[nodiscard]]
  static std::expected<FileLock, std::error_code> try_regular(const path& lock_file);
  // Puts a new empty regular file (0600) in the place of `lock_file` when
  // that is anything else (a link, never followed, a FIFO, a socket), by a
  // temporary and a rename, and returns its lock, taken before the rename so
  // that nobody holds the new file first. A FIFO whose lock another process
  // holds is left (`errc::timed_out`), and so is a regular file
  // (`errc::file_exists`) or a folder (`errc::is_a_directory`). Callers
  // make sure that no other process replaces the same file meanwhile.
  [[nodiscard]]
  static std::expected<FileLock, std::error_code> replace_irregular(const path& lock_file);
  // The locked file's descriptor, for a holder that also says something
  // through the file itself (its size).
  int fd() const { return fd_.get(); }

 private:
  explicit FileLock(fd::Fd fd) : fd_(std::move(fd)) {}
  [[nodiscard]]
  static std::expected<FileLock, std::error_code> lock(const path& file, int flags,
                                                       std::chrono::milliseconds wait);
  fd::Fd fd_;
};

// What a lock wait that ran out gives, for its caller to print after what
// it locked: "locked by another process (waited 10.0 s)" (no figure when it
// did not wait). It compares equal to `errc::timed_out`.
[[nodiscard]]
std::error_code lock_held(std::chrono::milliseconds waited);

inline constexpr std::chrono::milliseconds RECORD_LOCK_WAIT{10000};

// The side file that guards a record: the record's name plus ".lock".
path record_lock_path(const path& record);

}  // namespace common::file
