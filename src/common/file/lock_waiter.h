#pragma once

// The wait for a taken side-file lock, inside the file module. The kernel
// wakes a blocking flock at the release, so that the longest waiter is not
// the one that looks least often; it blocks on a thread of its own, so that
// the caller's wait stays bounded. That thread cannot be called back when
// the caller gives up, so there is one per lock file in this process, and a
// later wait of the process on the same file waits on it, however often a
// wait runs out while one holder keeps the lock.

#include <sys/stat.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <system_error>

#include "common/fd.h"

namespace common::file::lock_waiter {

// The descriptor that holds the lock of the file `id` describes (its
// non-blocking try found it taken), waiting up to `wait`, and never past
// `wait` counted from when this process began to wait for that lock
// without a break. A thread that starts waiting opens `file` with `flags`
// (0600 when created) for a description of its own. When the wait runs out,
// `lock_held` of how long this process waited.
[[nodiscard]]
std::expected<fd::Fd, std::error_code> wait_for(const std::filesystem::path& file, int flags,
                                                const struct stat& id,
                                                std::chrono::milliseconds wait);

}  // namespace common::file::lock_waiter
