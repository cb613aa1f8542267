#pragma once

// The rows as every drain reads and changes them, inside the spool: the
// statements each state change runs, and which of the pending rows a
// drainer takes (`select_rows`), read only as far as it can take them.

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "common/spool.h"

namespace common::spool::rows {

// What `delivered` holds for a row in hand in slot `slot`: taken by a
// drainer that passes it on and has not marked it yet.
constexpr int64_t in_hand_value(int slot) { return 2 + slot; }

// Marks row ?1 delivered. It sets `delivered_at` with `delivered`, as every
// state change does (the date, or the new state's filler), so that the row
// keeps its size and its body is never written again. The date is SQLite's
// clock, as the trigger's.
inline constexpr const char* MARK =
    "UPDATE messages SET delivered = 1, delivered_at = CAST(strftime('%s', 'now') AS INTEGER) "
    "WHERE id = ?1";

// Runs `sql` once for each id, in order, with `fixed` as ?2, ?3 and so on;
// the first failure ends it.
[[nodiscard]]
Result<> run_each(sqlite::Db& db, const char* sql, std::span<const int64_t> ids,
                  std::initializer_list<int64_t> fixed = {});
// `run_each` in one transaction: all or none.
[[nodiscard]]
Result<> run_all_or_none(sqlite::Db& db, const char* sql, std::span<const int64_t> ids,
                         std::initializer_list<int64_t> fixed = {});

std::vector<int64_t> ids_of(const std::vector<SpoolRow>& rows);

// The spool of `id`, opened with SQLite's write lock waited for `lock_wait`
// (the spool's busy wait when none).
[[nodiscard]]
Result<sqlite::Db> open_waiting(std::string_view id, const path& dir,
                                std::optional<std::chrono::milliseconds> lock_wait);

// A select, whether its fourth column is `created_at` and whether it reads
// only the oldest row. Each reads the pending rows no drainer holds: those
// left in a slot nobody holds are put back to 0 first (`slots::free_left`).
struct Select {
  const char* sql;
  bool with_created = false;
  bool oldest_only = false;
};

using Chooser = std::function<size_t(const std::vector<SpoolRow>&)>;

// What a drainer takes: the rows of `select` (or of `window` when given)
// that `fits` takes, then the first `choose` of them.
struct Taking {
  Select select;
  std::function<bool(const SpoolRow&)> fits;
  Chooser choose;
  std::optional<ReadWindow> window;
};

// The rows of `taking`, inside the caller's transaction. The rows without a
// body are marked, never taken, so that no reader shows them or meets them
// again; a read that ran out of rows (its limit, not `fits`) and found only
// such rows reads on behind them.
[[nodiscard]]
Result<std::vector<SpoolRow>> select_rows(sqlite::Db& db, const Taking& taking);

}  // namespace common::spool::rows
