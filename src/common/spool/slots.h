#pragma once

// The drain slots of a spool (DRAIN_SLOTS of them): each a lock file,
// `slot_lock_file`, whose flock its drainer holds while it has rows in
// hand, and what the file says besides. Empty: nothing in that slot. Not
// empty: rows may be in it (written before any is put in hand). Once its
// holder has passed its rows on, and before it marks them, the file holds
// the record
//   "printed ID ID ...\n"
// of those rows, so that whoever frees the slot after a holder that ended
// before its mark (killed, or its mark never got the write lock) marks them
// delivered instead of showing them again. Anything else in the file (the
// one byte of a slot in use, a record cut short, a record left of rows
// marked since) names nothing still in hand.
//
// Calling sequence of a drainer that puts rows in hand (take.cpp `hold`):
// `first_free`, `say_holding` true, then in one write transaction
// `free_left` and its own rows put in hand; once they are passed on,
// `say_printed`, their mark, and `say_holding` false.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "common/file.h"
#include "common/spool.h"

namespace common::spool::slots {

// The first free slot of the spool of `id`, held, and its number; none when
// every slot is held. Nobody waits for a slot, so a drainer stuck with rows
// in hand holds up no other. A lock file that cannot be taken (a link or a
// FIFO in its place, until a drainer replaces it) is only a slot not had.
// Taken after the spool's open, which makes the folder.
[[nodiscard]]
Result<std::optional<std::pair<int, file::FileLock>>> first_free(std::string_view id,
                                                                 const path& dir);

// Says in the held slot `lock`'s file whether its holder may have rows in
// hand (`holding`), so that `left_in_hand` needs no spool.
void say_holding(const file::FileLock& lock, bool holding);

// Whether the held slot `lock`'s own file says rows may be in it.
bool says_in_hand(const file::FileLock& lock);

// Writes the record of the rows `ids` into the held slot `lock`: their
// output is done. A record too long for the file is not written (those
// rows are then shown again, as before any record).
void say_printed(const file::FileLock& lock, std::span<const int64_t> ids);

// Inside the caller's write transaction (so that nobody puts rows in hand
// meanwhile): the rows of slot `mine` and of every slot nobody holds are
// put back to pending. Such rows were left by a drainer that ended before
// marking them; pending, every drainer finds them, an older version's too.
// Those its record names as printed are marked delivered instead. The slots
// found free are returned held, for the caller to say they hold nothing
// once its transaction is committed; `mine` is the caller's own slot, if
// any, held as `mine_lock`.
[[nodiscard]]
Result<std::vector<file::FileLock>> free_left(sqlite::Db& db, std::string_view id, const path& dir,
                                              std::optional<int> mine,
                                              const file::FileLock* mine_lock = nullptr);

}  // namespace common::spool::slots
