#pragma once

// What a hand's lock file says besides its flock, for the spool's drains.
// Empty: nothing in that hand. Not empty: rows may be in it (written before
// any is put in hand). Once its holder has passed its rows on, and before it
// marks them, the file holds the record
//   "printed ID ID ...\n"
// of those rows, so that whoever frees the hand after a holder that ended
// before its mark (killed, or its mark never got the write lock) marks them
// delivered instead of showing them again. Anything else in the file (the
// one byte of a hand in use, a record cut short, a record left of rows
// marked since) names nothing still in hand.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/file.h"
#include "common/spool.h"

namespace common::spool::hands {

// The lock of a hand whose holder may be gone, taken at once (none while
// another holds it), inside the spool's write transaction: a lock file that
// is no longer a regular file (a link, a FIFO), which no drainer of this
// version can hold, is first replaced by a new one, so that its rows come
// back and the hand serves again. Only one process at a time holds that
// transaction, so no two replace the same file.
[[nodiscard]]
Result<std::optional<file::FileLock>> take_left(const path& lock_file);

// Whether `lock_file` says rows may be in its hand: a file that is not
// empty, or anything but a regular file, which only `take_left` can take.
bool says_in_hand(const path& lock_file);

// The same of the held hand `lock`'s own file.
bool says_in_hand(const file::FileLock& lock);

// Writes the record of the rows `ids` into the held hand `lock`: their
// output is done. A record too long for the file is not written (those
// rows are then shown again, as before any record).
void say_printed(const file::FileLock& lock, std::span<const int64_t> ids);

// The rows the record in the held hand `lock` names as printed.
std::vector<int64_t> printed(const file::FileLock& lock);

}  // namespace common::spool::hands
