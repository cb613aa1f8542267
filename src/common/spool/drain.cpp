#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>

#include "common/file.h"
#include "common/protocol.h"
#include "common/spool.h"
#include "common/time.h"
#include "common/try.h"

namespace common::spool {
namespace {

using sqlite::Result;

constexpr const char* MARK = "UPDATE messages SET delivered = 1 WHERE id = ?1";
constexpr const char* UNMARK = "UPDATE messages SET delivered = 0 WHERE id = ?1";

// Runs `sql` once for each id, in order; the first failure ends it.
Result<> run_each(sqlite::Db& db, const char* sql, std::span<const int64_t> ids) {
  TRY_ASSIGN(auto st, db.prepare(sql));
  for (int64_t id : ids) {
    if (auto r = st.bind(1, id); !r) return r;
    if (auto r = st.run(); !r) return r;
    if (auto r = st.reset(); !r) return r;
  }
  return {};
}

// A select and whether its fourth column is `created_at`.
struct Select {
  const char* sql;
  bool with_created = false;
};

constexpr Select ONE{
    "SELECT id, from_id, body FROM messages WHERE delivered = 0 ORDER BY id ASC LIMIT 1"};
constexpr Select ONE_NON_DEFERRED{
    "SELECT id, from_id, body FROM messages WHERE delivered = 0 AND deferred = 0 "
    "ORDER BY id ASC LIMIT 1"};
constexpr Select ALL{
    "SELECT id, from_id, body FROM messages WHERE delivered = 0 ORDER BY id ASC"};
constexpr Select NON_DEFERRED{
    "SELECT id, from_id, body FROM messages WHERE delivered = 0 AND deferred = 0 "
    "ORDER BY id ASC"};
constexpr Select NON_DEFERRED_META{
    "SELECT id, from_id, body, created_at FROM messages WHERE delivered = 0 AND deferred = 0 "
    "ORDER BY id ASC",
    true};
constexpr Select PEEK{
    "SELECT id, from_id, body, created_at FROM messages WHERE delivered = 0 ORDER BY id ASC",
    true};

// The rows of `select`, stepped one at a time; with `fits`, only up to the
// first it refuses, so that a long queue is read only as far as a reader
// can take.
Result<std::vector<SpoolRow>> read_rows(sqlite::Db& db, Select select,
                                        const std::function<bool(const SpoolRow&)>& fits = nullptr) {
  TRY_ASSIGN(auto st, db.prepare(select.sql));
  std::vector<SpoolRow> rows;
  for (;;) {
    TRY_ASSIGN(auto more, st.step());
    if (!more) return rows;
    SpoolRow row{st.column_int(0), st.column_text(1), st.column_text(2),
                 select.with_created ? st.column_int(3) : 0};
    if (fits && !fits(row)) return rows;
    rows.push_back(std::move(row));
  }
}

std::vector<int64_t> ids_of(const std::vector<SpoolRow>& rows) {
  std::vector<int64_t> ids;
  for (const auto& row : rows) ids.push_back(row.id);
  return ids;
}

// `run_each` in one transaction: all or none.
Result<> run_all_or_none(sqlite::Db& db, const char* sql, std::span<const int64_t> ids) {
  TRY_ASSIGN(auto tx, sqlite::Transaction::immediate(db));
  TRY(run_each(db, sql, ids));
  return tx.commit();
}

using Chooser = std::function<size_t(const std::vector<SpoolRow>&)>;

// The drainers' turn at the spool of `id`: held from the select until the
// rows handed out are marked. A lock of its own rather than SQLite's write
// lock, which a reader passing a row on would otherwise hold for as long as
// its output blocks, and every sender and alarm with it. Taken after the
// open, which makes the folder.
Result<file::FileLock> drain_turn(std::string_view id, const path& dir) {
  auto lock = file::FileLock::acquire(file::record_lock_path(dir / std::string(id) / SPOOL_FILE),
                                      DRAIN_TURN_WAIT);
  if (lock) return std::move(*lock);
  // A turn held past the wait is a busy spool, as SQLite's own lock would be.
  int code = lock.error() == std::errc::timed_out ? SQLITE_BUSY : SQLITE_CANTOPEN;
  return std::unexpected(sqlite::Error{code, "spool drain lock: " + lock.error().message()});
}

constexpr const char* WINDOW =
    "SELECT id, from_id, substr(body, 1, ?2), created_at, length(body) > ?2 FROM messages "
    "WHERE delivered = 0 ORDER BY id ASC LIMIT ?1";

// The rows of `window`, and how many lead before the first whose body was cut.
Result<std::pair<std::vector<SpoolRow>, size_t>> read_window(sqlite::Db& db, ReadWindow window) {
  TRY_ASSIGN(auto st, db.prepare(WINDOW));
  constexpr size_t MAX = static_cast<size_t>(INT64_MAX);
  auto rows_bound = static_cast<int64_t>(std::min(window.rows, MAX));
  auto body_bound = static_cast<int64_t>(std::min(window.body_chars, MAX));
  TRY(st.bind_all(rows_bound, body_bound));
  std::vector<SpoolRow> rows;
  std::optional<size_t> whole;
  for (;;) {
    TRY_ASSIGN(auto more, st.step());
    if (!more) break;
    if (!whole && st.column_int(4) != 0) whole = rows.size();
    rows.push_back({st.column_int(0), st.column_text(1), st.column_text(2), st.column_int(3)});
  }
  // An oldest row cut by the window may be taken all the same: by a reader
  // that shows it cut.
  size_t leading = std::max<size_t>(whole.value_or(rows.size()), rows.empty() ? 0 : 1);
  return std::pair{std::move(rows), leading};
}

// Purges, then selects the rows of `select`, keeps the first `choose` of
// them and marks those, in one IMMEDIATE transaction: the write lock is held
// before the select, so a concurrent drainer waits and then finds these rows
// delivered.
// With a `window`, that window is read instead of `select`.
Result<std::vector<SpoolRow>> take(std::string_view id, const path& dir, Select select,
                                   const Chooser& choose = nullptr,
                                   std::optional<ReadWindow> window = std::nullopt) {
  TRY_ASSIGN(auto db, open_spool(id, dir));
  TRY_ASSIGN(auto turn, drain_turn(id, dir));
  TRY(purge_expired(db, time::now_epoch_secs_checked()));
  TRY_ASSIGN(auto tx, sqlite::Transaction::immediate(db));
  Result<std::vector<SpoolRow>> rows;
  size_t most = SIZE_MAX;
  if (window) {
    TRY_ASSIGN(auto read, read_window(db, *window));
    rows = std::move(read.first);
    most = read.second;
  } else {
    rows = read_rows(db, select);
  }
  if (!rows) return rows;
  if (choose) rows->resize(std::min({choose(*rows), rows->size(), most}));
  TRY(run_each(db, MARK, ids_of(*rows)));
  TRY(tx.commit());
  return rows;
}

Result<std::vector<std::string>> take_texts(std::string_view id, const path& dir,
                                            Select select) {
  TRY_ASSIGN(auto rows, take(id, dir, select));
  std::vector<std::string> out;
  for (const auto& row : rows) out.push_back(drain_text(row.from_id, row.body));
  return out;
}

}  // namespace

std::string drain_text(std::string_view from_id, std::string_view body) {
  if (from_id.empty()) return std::string(body);
  std::string out(protocol::REPLY_TO_PREFIX);
  out.append(from_id).push_back('\n');
  out.append(body);
  return out;
}

Result<std::optional<std::string>> drain_one(std::string_view id, const path& dir) {
  TRY_ASSIGN(auto row, take_oldest(id, dir, true));
  if (!row) return std::nullopt;
  return drain_text(row->from_id, row->body);
}

Result<std::optional<SpoolRow>> take_oldest(std::string_view id, const path& dir,
                                            bool with_deferred) {
  TRY_ASSIGN(auto rows, take(id, dir, with_deferred ? ONE : ONE_NON_DEFERRED));
  if (rows.empty()) return std::nullopt;
  return std::move(rows.front());
}

Result<> give_back(std::string_view id, int64_t row_id, const path& dir) {
  return give_back(id, std::span<const int64_t>(&row_id, 1), dir);
}

Result<> give_back(std::string_view id, std::span<const int64_t> row_ids, const path& dir) {
  if (row_ids.empty()) return {};
  TRY_ASSIGN(auto db, open_spool(id, dir));
  return run_all_or_none(db, UNMARK, row_ids);
}

Result<bool> pass_oldest(std::string_view id, const path& dir, bool with_deferred,
                         const std::function<bool(const SpoolRow&)>& pass_on) {
  TRY_ASSIGN(auto db, open_spool(id, dir));
  TRY_ASSIGN(auto turn, drain_turn(id, dir));
  TRY(purge_expired(db, time::now_epoch_secs_checked()));
  // Read and marked in two short statements, with only the drain turn held
  // between them: senders and alarms go on spooling while the row is passed on.
  TRY_ASSIGN(auto rows, read_rows(db, with_deferred ? ONE : ONE_NON_DEFERRED));
  if (rows.empty() || !pass_on(rows.front())) return false;
  TRY(run_each(db, MARK, std::span<const int64_t>(&rows.front().id, 1)));
  return true;
}

Result<size_t> pass_leading(std::string_view id, const path& dir, bool with_deferred,
                            const std::function<bool(const SpoolRow&)>& fits,
                            const std::function<bool(std::span<const SpoolRow>)>& pass_on) {
  TRY_ASSIGN(auto db, open_spool(id, dir));
  TRY_ASSIGN(auto turn, drain_turn(id, dir));
  TRY(purge_expired(db, time::now_epoch_secs_checked()));
  TRY_ASSIGN(auto rows, read_rows(db, with_deferred ? ALL : NON_DEFERRED, fits));
  if (rows.empty() || !pass_on(rows)) return 0;
  TRY(run_all_or_none(db, MARK, ids_of(rows)));
  return rows.size();
}

Result<std::vector<std::string>> drain_all(std::string_view id, const path& dir) {
  return take_texts(id, dir, ALL);
}

Result<std::vector<std::string>> drain_non_deferred(std::string_view id, const path& dir) {
  return take_texts(id, dir, NON_DEFERRED);
}

Result<std::vector<DrainedMessage>> drain_non_deferred_with_metadata(std::string_view id,
                                                                     const path& dir) {
  TRY_ASSIGN(auto rows, take(id, dir, NON_DEFERRED_META));
  std::vector<DrainedMessage> out;
  for (auto& row : rows) {
    out.push_back({std::move(row.from_id), std::move(row.body), row.created_at});
  }
  return out;
}

Result<std::vector<SpoolRow>> drain_leading(std::string_view id, const path& dir,
                                            const Chooser& choose) {
  return take(id, dir, PEEK, choose);
}

Result<std::vector<SpoolRow>> drain_leading(std::string_view id, const path& dir,
                                            ReadWindow window, const Chooser& choose) {
  return take(id, dir, PEEK, choose, window);
}

Result<std::vector<SpoolRow>> peek_all(std::string_view id, const path& dir) {
  TRY_ASSIGN(auto db, open_spool(id, dir));
  TRY(purge_expired(db, time::now_epoch_secs_checked()));
  return read_rows(db, PEEK);
}

Result<> mark_delivered(std::string_view id, std::span<const int64_t> row_ids, const path& dir) {
  if (row_ids.empty()) return {};
  TRY_ASSIGN(auto db, open_spool(id, dir));
  return run_all_or_none(db, MARK, row_ids);
}

}  // namespace common::spool
