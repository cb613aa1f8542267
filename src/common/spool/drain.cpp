#include <algorithm>
#include <chrono>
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


// What `delivered` holds for a row in hand: taken by a drainer that passes
// it on and has not marked it yet.
constexpr int64_t IN_HAND = 2;

constexpr const char* MARK = "UPDATE messages SET delivered = 1 WHERE id = ?1";
constexpr const char* UNMARK = "UPDATE messages SET delivered = 0 WHERE id = ?1";
constexpr const char* PUT_IN_HAND = "UPDATE messages SET delivered = 2 WHERE id = ?1";
// Only a row still in hand: one a peeker has marked meanwhile stays marked.
constexpr const char* OUT_OF_HAND = "UPDATE messages SET delivered = 0 WHERE id = ?1 AND delivered = 2";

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

// A select and whether its fourth column is `created_at`. Each takes the
// rows whose `delivered` is 0 or ?1: IN_HAND for a reader that holds the drain
// turn (any row in hand then was left by a drainer that ended before marking
// it), 0 for one that does not.
struct Select {
  const char* sql;
  bool with_created = false;
};

constexpr Select ONE{
    "SELECT id, from_id, body FROM messages WHERE delivered IN (0, ?1) ORDER BY id ASC LIMIT 1"};
constexpr Select ONE_NON_DEFERRED{
    "SELECT id, from_id, body FROM messages WHERE delivered IN (0, ?1) AND deferred = 0 "
    "ORDER BY id ASC LIMIT 1"};
constexpr Select ALL{
    "SELECT id, from_id, body FROM messages WHERE delivered IN (0, ?1) ORDER BY id ASC"};
constexpr Select NON_DEFERRED{
    "SELECT id, from_id, body FROM messages WHERE delivered IN (0, ?1) AND deferred = 0 "
    "ORDER BY id ASC"};
constexpr Select NON_DEFERRED_META{
    "SELECT id, from_id, body, created_at FROM messages WHERE delivered IN (0, ?1) "
    "AND deferred = 0 ORDER BY id ASC",
    true};
constexpr Select PEEK{
    "SELECT id, from_id, body, created_at FROM messages WHERE delivered IN (0, ?1) "
    "ORDER BY id ASC",
    true};

// The rows of `select`, stepped one at a time; with `fits`, only up to the
// first it refuses, so that a long queue is read only as far as a reader
// can take. `in_hand`: whether rows in hand count as pending.
Result<std::vector<SpoolRow>> read_rows(sqlite::Db& db, Select select, bool in_hand,
                                        const std::function<bool(const SpoolRow&)>& fits = nullptr) {
  TRY_ASSIGN(auto st, db.prepare(select.sql));
  TRY(st.bind(1, in_hand ? IN_HAND : 0));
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

// The drain turn at the spool of `id` if no other drainer holds it, else
// none: nobody waits for it, so a drainer stuck with rows in hand holds up
// no other. Taken after the open, which makes the folder.
Result<std::optional<file::FileLock>> try_drain_turn(std::string_view id, const path& dir) {
  auto lock = file::FileLock::acquire(file::record_lock_path(dir / std::string(id) / SPOOL_FILE),
                                      std::chrono::milliseconds(0));
  if (lock) return std::move(*lock);
  if (lock.error() == std::errc::timed_out) return std::nullopt;
  return std::unexpected(Error{Error::Kind::Io, "spool drain lock: " + lock.error().message()});
}

constexpr const char* WINDOW =
    "SELECT id, from_id, substr(body, 1, ?2), created_at, length(body) > ?2 FROM messages "
    "WHERE delivered IN (0, ?3) ORDER BY id ASC LIMIT ?1";

// The rows of `window`, and how many lead before the first whose body was cut.
Result<std::pair<std::vector<SpoolRow>, size_t>> read_window(sqlite::Db& db, ReadWindow window,
                                                             bool in_hand) {
  TRY_ASSIGN(auto st, db.prepare(WINDOW));
  constexpr size_t MAX = static_cast<size_t>(INT64_MAX);
  auto rows_bound = static_cast<int64_t>(std::min(window.rows, MAX));
  auto body_bound = static_cast<int64_t>(std::min(window.body_chars, MAX));
  TRY(st.bind_all(rows_bound, body_bound, in_hand ? IN_HAND : int64_t{0}));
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
// delivered. The drain turn is only tried, once the write lock is held
// (nobody can put rows in hand meanwhile): with it, rows left in hand are
// taken too.
// With a `window`, that window is read instead of `select`; with a
// `lock_wait`, the write lock is waited for that long only.
Result<std::vector<SpoolRow>> take_once(std::string_view id, const path& dir, Select select,
                                        const Chooser& choose, std::optional<ReadWindow> window,
                                        std::optional<std::chrono::milliseconds> lock_wait) {
  TRY_ASSIGN(auto db, open_spool(id, dir));
  if (lock_wait) TRY(db.exec(("PRAGMA busy_timeout=" + std::to_string(lock_wait->count())).c_str()));
  TRY(purge_expired(db, time::now_epoch_secs_checked()));
  TRY_ASSIGN(auto tx, sqlite::Transaction::immediate(db));
  // A lock file that cannot be made is only a turn not had.
  auto turn = try_drain_turn(id, dir);
  bool in_hand = turn && *turn;
  // Without it, rows in hand went unseen: should their drainer end before
  // marking them, the marker has the next hook look again.
  if (!in_hand) touch_has_messages(id, dir);
  Result<std::vector<SpoolRow>> rows;
  size_t most = SIZE_MAX;
  if (window) {
    TRY_ASSIGN(auto read, read_window(db, *window, in_hand));
    rows = std::move(read.first);
    most = read.second;
  } else {
    rows = read_rows(db, select, in_hand);
  }
  if (!rows) return rows;
  if (choose) rows->resize(std::min({choose(*rows), rows->size(), most}));
  TRY(run_each(db, MARK, ids_of(*rows)));
  TRY(tx.commit());
  return rows;
}

// A drainer can lose the write lock to writers and other drainers for longer
// than one busy timeout on a loaded machine; that is a turn not had yet, not
// a broken spool, so it is tried again for a while (nothing was taken: the
// transaction rolled back). Only a caller that set its own `lock_wait` gets
// Busy at once.
Result<std::vector<SpoolRow>> take(std::string_view id, const path& dir, Select select,
                                   const Chooser& choose = nullptr,
                                   std::optional<ReadWindow> window = std::nullopt,
                                   std::optional<std::chrono::milliseconds> lock_wait = std::nullopt) {
  auto once = [&] { return take_once(id, dir, select, choose, window, lock_wait); };
  return lock_wait ? once() : retry_while_busy(once);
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

namespace {

// Puts the rows of `select` that `fits` takes in hand, in one short
// transaction, passes them on holding only the drain turn, and marks them
// once passed on, or gives them back when `pass_on` declines them.
Result<Passed> pass(std::string_view id, const path& dir, Select select,
                    const std::function<bool(const SpoolRow&)>& fits,
                    const std::function<bool(std::span<const SpoolRow>)>& pass_on) {
  TRY_ASSIGN(auto db, open_spool(id, dir));
  TRY_ASSIGN(auto turn, try_drain_turn(id, dir));
  // Another drainer's rows are in hand: this one's turn comes once they are marked.
  if (!turn) return std::unexpected(Error{Error::Kind::Busy, "spool drain lock: held by another drainer"});
  TRY(purge_expired(db, time::now_epoch_secs_checked()));
  std::vector<SpoolRow> rows;
  {
    TRY_ASSIGN(auto tx, sqlite::Transaction::immediate(db));
    TRY_ASSIGN(rows, read_rows(db, select, true, fits));
    TRY(run_each(db, PUT_IN_HAND, ids_of(rows)));
    TRY(tx.commit());
  }
  if (rows.empty()) return Passed{};
  auto ids = ids_of(rows);
  if (!pass_on(rows)) {
    // Left in hand when this fails, they are the next drainer's all the same.
    (void)run_all_or_none(db, OUT_OF_HAND, ids);
    return Passed{};
  }
  if (auto marked = run_all_or_none(db, MARK, ids); !marked) {
    return Passed{rows.size(), Unmarked(std::string(id), dir, std::move(ids), std::move(*turn),
                                        std::move(marked.error()))};
  }
  return Passed{rows.size(), std::nullopt};
}

}  // namespace

Result<> Unmarked::settle() {
  auto marked = [&]() -> Result<> {
    TRY_ASSIGN(auto db, open_spool(id_, dir_));
    return run_all_or_none(db, MARK, rows_);
  }();
  if (!marked) error_ = marked.error();
  return marked;
}

Result<Passed> pass_oldest(std::string_view id, const path& dir, bool with_deferred,
                           const std::function<bool(const SpoolRow&)>& pass_on) {
  return pass(id, dir, with_deferred ? ONE : ONE_NON_DEFERRED, nullptr,
              [&](std::span<const SpoolRow> rows) { return pass_on(rows.front()); });
}

Result<Passed> pass_leading(std::string_view id, const path& dir, bool with_deferred,
                            const std::function<bool(const SpoolRow&)>& fits,
                            const std::function<bool(std::span<const SpoolRow>)>& pass_on) {
  return pass(id, dir, with_deferred ? ALL : NON_DEFERRED, fits, pass_on);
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
                                            ReadWindow window, const Chooser& choose,
                                            std::chrono::milliseconds lock_wait) {
  return take(id, dir, PEEK, choose, window, lock_wait);
}

Result<std::vector<SpoolRow>> peek_all(std::string_view id, const path& dir) {
  TRY_ASSIGN(auto db, open_spool(id, dir));
  TRY(purge_expired(db, time::now_epoch_secs_checked()));
  return read_rows(db, PEEK, true);
}

Result<> mark_delivered(std::string_view id, std::span<const int64_t> row_ids, const path& dir) {
  if (row_ids.empty()) return {};
  TRY_ASSIGN(auto db, open_spool(id, dir));
  return run_all_or_none(db, MARK, row_ids);
}

}  // namespace common::spool
