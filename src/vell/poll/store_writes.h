#pragma once

#include <cstdint>

namespace vell::poll {

// Below this much room on the store's file system it is taken for one that
// takes no writes.
inline constexpr uint64_t LOW_SPACE_BYTES = 1u << 20;
// Whether the store's file system takes writes now: not mounted read-only,
// LOW_SPACE_BYTES and an inode left, and a small write to it flushed without
// ENOSPC, EDQUOT, EROFS or EIO. Asked after a failure, whatever its words.
[[nodiscard]]
bool store_takes_writes();

}  // namespace vell::poll
