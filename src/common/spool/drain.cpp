#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <utility>

#include "common/file.h"
#include "common/protocol.h"
#include "common/spool.h"
#include "common/spool/hands.h"
#include "common/time.h"
#include "common/try.h"

namespace common::spool {
namespace {


// What `delivered` holds for a row in hand `hand`: taken by a drainer that
// passes it on and has not marked it yet.
constexpr int64_t in_hand_value(int hand) { return 2 + hand; }

// Each sets `delivered_at` with `delivered` (the date, or the new state's
// filler), so that the row keeps its size and its body is never written
// again. The date is SQLite's clock, as the trigger's.
constexpr const char* MARK =
    "UPDATE messages SET delivered = 1, delivered_at = CAST(strftime('%s', 'now') AS INTEGER) "
    "WHERE id = ?1";
constexpr const char* UNMARK = "UPDATE messages SET delivered = 0, delivered_at = ?2 WHERE id = ?1";
constexpr const char* PUT_IN_HAND = "UPDATE messages SET delivered = ?2, delivered_at = ?3 WHERE id = ?1";
// Only a row still in that hand: one a peeker has marked meanwhile stays marked.
constexpr const char* OUT_OF_HAND =
    "UPDATE messages SET delivered = 0, delivered_at = ?3 WHERE id = ?1 AND delivered = ?2";
constexpr const char* HANDS_HOLDING = "SELECT DISTINCT delivered FROM messages WHERE delivered >= 2";
constexpr const char* FREE_HAND = "UPDATE messages SET delivered = 0, delivered_at = ?2 WHERE delivered = ?1";
// A row of a freed hand that its holder printed before it ended.
constexpr const char* MARK_PRINTED =
    "UPDATE messages SET delivered = 1, delivered_at = CAST(strftime('%s', 'now') AS INTEGER) "
    "WHERE id = ?1 AND delivered = ?2";

// Runs `sql` once for each id, in order, with `fixed` as ?2, ?3 and so on;
// the first failure ends it.
Result<> run_each(sqlite::Db& db, const char* sql, std::span<const int64_t> ids,
                  std::initializer_list<int64_t> fixed = {}) {
  TRY_ASSIGN(auto st, db.prepare(sql));
  int index = 1;
  for (int64_t value : fixed) TRY(st.bind(++index, value));
  for (int64_t id : ids) {
    if (auto r = st.bind(1, id); !r) return r;
    if (auto r = st.run(); !r) return r;
    if (auto r = st.reset(); !r) return r;
  }
  return {};
}

// A select, whether its fourth column is `created_at` and whether it reads
// only the oldest row. Each takes the pending rows no drainer holds: those
// left in a hand nobody holds are put back to 0 first (`free_left_hands`).
struct Select {
  const char* sql;
  bool with_created = false;
  bool oldest_only = false;
};

constexpr Select ONE{
    "SELECT id, from_id, body FROM messages WHERE delivered = 0 ORDER BY id ASC LIMIT 1", false,
    true};
constexpr Select ONE_NON_DEFERRED{
    "SELECT id, from_id, body FROM messages WHERE delivered = 0 AND deferred = 0 "
    "ORDER BY id ASC LIMIT 1",
    false, true};
constexpr Select ALL{"SELECT id, from_id, body FROM messages WHERE delivered = 0 ORDER BY id ASC"};
constexpr Select NON_DEFERRED{
    "SELECT id, from_id, body FROM messages WHERE delivered = 0 AND deferred = 0 "
    "ORDER BY id ASC"};
constexpr Select NON_DEFERRED_META{
    "SELECT id, from_id, body, created_at FROM messages WHERE delivered = 0 "
    "AND deferred = 0 ORDER BY id ASC",
    true};
constexpr Select PEEK{
    "SELECT id, from_id, body, created_at FROM messages WHERE delivered = 0 ORDER BY id ASC",
    true};
// Every pending row, those in a hand too.
constexpr Select PEEK_ALL{
    "SELECT id, from_id, body, created_at FROM messages WHERE delivered = 0 OR delivered >= 2 "
    "ORDER BY id ASC",
    true};

// Whether the whole row `row` is a message without a body, which the
// listener resets as a frame (`protocol::has_body`); a sender it refused may
// have spooled it.
bool without_body(const SpoolRow& row) {
  if (row.from_id.empty()) return !protocol::has_body(row.body);
  return row.body.find_last_not_of("\r\n") == std::string::npos;
}

// The rows of `select`, stepped one at a time; with `fits`, only up to the
// first it refuses, so that a long queue is read only as far as a reader
// can take. With `bodiless`, the rows without a body go there, by id,
// instead of to `fits` and the result.
Result<std::vector<SpoolRow>> read_rows(sqlite::Db& db, Select select,
                                        const std::function<bool(const SpoolRow&)>& fits = nullptr,
                                        std::vector<int64_t>* bodiless = nullptr) {
  TRY_ASSIGN(auto st, db.prepare(select.sql));
  std::vector<SpoolRow> rows;
  for (;;) {
    TRY_ASSIGN(auto more, st.step());
    if (!more) return rows;
    SpoolRow row{st.column_int(0), st.column_text(1), st.column_text(2),
                 select.with_created ? st.column_int(3) : 0};
    if (bodiless && without_body(row)) {
      bodiless->push_back(row.id);
      continue;
    }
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
Result<> run_all_or_none(sqlite::Db& db, const char* sql, std::span<const int64_t> ids,
                         std::initializer_list<int64_t> fixed = {}) {
  TRY_ASSIGN(auto tx, sqlite::Transaction::immediate(db));
  TRY(run_each(db, sql, ids, fixed));
  return tx.commit();
}

using Chooser = std::function<size_t(const std::vector<SpoolRow>&)>;

// Hand `hand` of the spool of `id` if nobody holds it, else none: nobody
// waits for a hand, so a drainer stuck with rows in hand holds up no other.
Result<std::optional<file::FileLock>> try_hand(std::string_view id, const path& dir, int hand) {
  auto lock = file::FileLock::try_regular(hand_lock_file(dir / std::string(id), hand));
  if (lock) return std::move(*lock);
  if (lock.error() == std::errc::timed_out) return std::nullopt;
  return std::unexpected(Error{Error::Kind::Io, "spool drain lock: " + lock.error().message()});
}

// The first free hand, and its number; none when every hand is held. A lock
// file that cannot be taken (a link or a FIFO in its place, until a drainer
// replaces it) is only a hand not had.
// Taken after the open, which makes the folder.
Result<std::optional<std::pair<int, file::FileLock>>> first_free_hand(std::string_view id,
                                                                      const path& dir) {
  std::optional<Error> failed;
  for (int hand = 0; hand < DRAIN_HANDS; ++hand) {
    auto lock = try_hand(id, dir, hand);
    if (lock && *lock) return std::pair{hand, std::move(**lock)};
    if (!lock) failed = lock.error();
  }
  if (failed) return std::unexpected(std::move(*failed));
  return std::nullopt;
}

// A hand's lock file is not empty while its holder may have rows in hand,
// so that `left_in_hand` needs no spool; written before any row is put in
// hand, cut once none is (hands.h).
void say_in_hand(const file::FileLock& lock, bool held) {
  (void)::ftruncate(lock.fd(), held ? 1 : 0);
}

// Inside the caller's write transaction (so that nobody puts rows in hand
// meanwhile): the rows of hand `mine` and of every hand nobody holds are
// put back to pending. Such rows were left by a drainer that ended before
// marking them; pending, every drainer finds them, an older version's too.
// Those its record names as printed are marked delivered instead. The hands
// found free are returned held, for the caller to say they hold nothing
// once its transaction is committed; `mine` is the caller's own hand, if
// any, held as `mine_lock`.
Result<std::vector<file::FileLock>> free_left_hands(sqlite::Db& db, std::string_view id,
                                                     const path& dir, std::optional<int> mine,
                                                     const file::FileLock* mine_lock = nullptr) {
  std::vector<int64_t> holding;
  {
    TRY_ASSIGN(auto st, db.prepare(HANDS_HOLDING));
    for (;;) {
      TRY_ASSIGN(auto more, st.step());
      if (!more) break;
      holding.push_back(st.column_int(0));
    }
  }
  std::vector<file::FileLock> freed;
  for (int hand = 0; hand < DRAIN_HANDS; ++hand) {
    bool rows = std::ranges::find(holding, in_hand_value(hand)) != holding.end();
    const file::FileLock* lock_of_hand = mine_lock;
    if (hand != mine) {
      path lock_file = hand_lock_file(dir / std::string(id), hand);
      if (!rows && !hands::says_in_hand(lock_file)) continue;
      auto lock = hands::take_left(lock_file);
      if (!lock || !*lock) continue;
      freed.push_back(std::move(**lock));
      lock_of_hand = &freed.back();
    }
    if (!rows) continue;
    if (lock_of_hand) {
      TRY(run_each(db, MARK_PRINTED, hands::printed(*lock_of_hand), {in_hand_value(hand)}));
    }
    TRY_ASSIGN(auto st, db.prepare(FREE_HAND));
    TRY(st.bind_all(in_hand_value(hand), PENDING_FILLER));
    TRY(st.run());
  }
  return freed;
}

// One character more than the window's, to tell a body cut from one that
// fits without a second read of it (`length(body)` would load the whole
// body again).
constexpr const char* WINDOW =
    "SELECT id, from_id, substr(body, 1, ?2), created_at FROM messages "
    "WHERE delivered = 0 ORDER BY id ASC LIMIT ?1";

// Cuts `text` to its first `chars` characters as SQLite counts them (a byte
// of 0xC0 and up with the continuation bytes after it, any other byte
// alone); whether anything was cut.
bool cut_to_chars(std::string& text, size_t chars) {
  size_t at = 0;
  for (size_t counted = 0; at < text.size() && counted < chars; ++counted) {
    if (static_cast<unsigned char>(text[at++]) >= 0xC0) {
      while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
    }
  }
  bool cut = at < text.size();
  text.resize(at);
  return cut;
}

// The rows of `window`, and how many lead before the first whose body was
// cut; the rows without a body go to `bodiless`, by id (a cut body has one).
Result<std::pair<std::vector<SpoolRow>, size_t>> read_window(sqlite::Db& db, ReadWindow window,
                                                             std::vector<int64_t>& bodiless) {
  TRY_ASSIGN(auto st, db.prepare(WINDOW));
  constexpr size_t MAX = static_cast<size_t>(INT64_MAX) - 1;
  auto rows_bound = static_cast<int64_t>(std::min(window.rows, MAX));
  size_t body_chars = std::min(window.body_chars, MAX);
  TRY(st.bind_all(rows_bound, static_cast<int64_t>(body_chars + 1)));
  std::vector<SpoolRow> rows;
  std::optional<size_t> whole;
  for (;;) {
    TRY_ASSIGN(auto more, st.step());
    if (!more) break;
    SpoolRow row{st.column_int(0), st.column_text(1), st.column_text(2), st.column_int(3)};
    bool cut = cut_to_chars(row.body, body_chars);
    if (!cut && without_body(row)) {
      bodiless.push_back(row.id);
      continue;
    }
    if (cut && !whole) whole = rows.size();
    rows.push_back(std::move(row));
  }
  // An oldest row cut by the window may be taken all the same: by a reader
  // that shows it cut.
  size_t leading = std::max<size_t>(whole.value_or(rows.size()), rows.empty() ? 0 : 1);
  return std::pair{std::move(rows), leading};
}

// What a drainer takes: the rows of `select` (or of `window` when given)
// that `fits` takes, then the first `choose` of them.
struct Taking {
  Select select;
  std::function<bool(const SpoolRow&)> fits;
  Chooser choose;
  std::optional<ReadWindow> window;
};

// Inside the caller's transaction. The rows without a body are marked, never
// taken, so that no reader shows them or meets them again; a read that ran
// out of rows (its limit, not `fits`) and found only such rows reads on
// behind them.
Result<std::vector<SpoolRow>> select_rows(sqlite::Db& db, const Taking& taking) {
  for (;;) {
    std::vector<SpoolRow> rows;
    std::vector<int64_t> bodiless;
    size_t most = SIZE_MAX;
    if (taking.window) {
      TRY_ASSIGN(auto read, read_window(db, *taking.window, bodiless));
      rows = std::move(read.first);
      most = read.second;
    } else {
      TRY_ASSIGN(rows, read_rows(db, taking.select, taking.fits, &bodiless));
    }
    if (!bodiless.empty()) {
      TRY(run_each(db, MARK, bodiless));
      if (rows.empty() && (taking.window || taking.select.oldest_only)) continue;
    }
    if (taking.choose) rows.resize(std::min({taking.choose(rows), rows.size(), most}));
    return rows;
  }
}

Result<sqlite::Db> open_waiting(std::string_view id, const path& dir,
                                std::optional<std::chrono::milliseconds> lock_wait) {
  TRY_ASSIGN(auto db, open_spool(id, dir));
  if (lock_wait) TRY(db.exec(("PRAGMA busy_timeout=" + std::to_string(lock_wait->count())).c_str()));
  return db;
}

// Purges, then frees the hands left by drainers that are gone, selects the
// rows of `taking` and marks them, in one IMMEDIATE transaction: the write
// lock is held before the select, so a concurrent drainer waits and then
// finds these rows delivered. With a `lock_wait`, the write lock is waited
// for that long only.
Result<std::vector<SpoolRow>> take_once(std::string_view id, const path& dir, const Taking& taking,
                                        std::optional<std::chrono::milliseconds> lock_wait) {
  TRY_ASSIGN(auto db, open_waiting(id, dir, lock_wait));
  TRY(purge_expired(db, time::now_epoch_secs_checked()));
  std::vector<file::FileLock> freed;
  std::vector<SpoolRow> rows;
  {
    TRY_ASSIGN(auto tx, sqlite::Transaction::immediate(db));
    TRY_ASSIGN(freed, free_left_hands(db, id, dir, std::nullopt));
    TRY_ASSIGN(rows, select_rows(db, taking));
    TRY(run_each(db, MARK, ids_of(rows)));
    TRY(tx.commit());
  }
  for (const auto& hand : freed) say_in_hand(hand, false);
  return rows;
}

// A drainer can lose the write lock to writers and other drainers for longer
// than one busy timeout on a loaded machine; that is a turn not had yet, not
// a broken spool, so it is tried again for a while (nothing was taken: the
// transaction rolled back). Only a caller that set its own `lock_wait` gets
// Busy at once.
Result<std::vector<SpoolRow>> take(std::string_view id, const path& dir, const Taking& taking,
                                   std::optional<std::chrono::milliseconds> lock_wait = std::nullopt) {
  auto once = [&] { return take_once(id, dir, taking, lock_wait); };
  return lock_wait ? once() : retry_while_busy(once);
}

Result<std::vector<std::string>> take_texts(std::string_view id, const path& dir,
                                            Select select) {
  TRY_ASSIGN(auto rows, take(id, dir, {select}));
  std::vector<std::string> out;
  for (const auto& row : rows) out.push_back(drain_text(row.from_id, row.body));
  return out;
}

// As `take_once`, but the rows go into the first free hand instead of being
// marked: none when every hand is held.
Result<std::optional<Held>> hold(std::string_view id, const path& dir, const Taking& taking,
                                 std::optional<std::chrono::milliseconds> lock_wait) {
  TRY_ASSIGN(auto db, open_waiting(id, dir, lock_wait));
  TRY_ASSIGN(auto free, first_free_hand(id, dir));
  if (!free) return std::nullopt;
  auto& [hand, lock] = *free;
  TRY(purge_expired(db, time::now_epoch_secs_checked()));
  // A hand left by a holder that is gone keeps what its file says (its
  // record among it) until its rows are freed.
  bool left = hands::says_in_hand(lock);
  if (!left) say_in_hand(lock, true);
  std::vector<file::FileLock> freed;
  auto rows = [&]() -> Result<std::vector<SpoolRow>> {
    TRY_ASSIGN(auto tx, sqlite::Transaction::immediate(db));
    TRY_ASSIGN(freed, free_left_hands(db, id, dir, hand, &lock));
    TRY_ASSIGN(auto rows, select_rows(db, taking));
    TRY(run_each(db, PUT_IN_HAND, ids_of(rows), {in_hand_value(hand), IN_HAND_FILLER}));
    TRY(tx.commit());
    return rows;
  }();
  for (const auto& left_hand : freed) say_in_hand(left_hand, false);
  // Once its rows are freed, a left hand's record goes: it names none of them.
  if (rows && (left || rows->empty())) say_in_hand(lock, !rows->empty());
  if (!rows && !left) say_in_hand(lock, false);
  if (!rows) return std::unexpected(std::move(rows.error()));
  return Held(std::string(id), dir, std::move(*rows), hand, std::move(lock));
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
  TRY_ASSIGN(auto rows, take(id, dir, {with_deferred ? ONE : ONE_NON_DEFERRED}));
  if (rows.empty()) return std::nullopt;
  return std::move(rows.front());
}

Result<> give_back(std::string_view id, int64_t row_id, const path& dir) {
  return give_back(id, std::span<const int64_t>(&row_id, 1), dir);
}

Result<> give_back(std::string_view id, std::span<const int64_t> row_ids, const path& dir) {
  if (row_ids.empty()) return {};
  TRY_ASSIGN(auto db, open_spool(id, dir));
  return run_all_or_none(db, UNMARK, row_ids, {PENDING_FILLER});
}

path hand_lock_file(const path& perch_dir, int hand) {
  path lock = file::record_lock_path(perch_dir / SPOOL_FILE);
  if (hand > 0) lock += std::to_string(hand);
  return lock;
}

std::vector<int64_t> Held::ids() const { return ids_of(rows_); }

Result<> Held::mark(std::optional<std::chrono::milliseconds> lock_wait) {
  if (!lock_) return {};
  // Should this holder end before its mark, whoever frees its hand marks them.
  hands::say_printed(*lock_, ids());
  TRY_ASSIGN(auto db, open_waiting(id_, dir_, lock_wait));
  TRY(run_all_or_none(db, MARK, ids()));
  say_in_hand(*lock_, false);
  lock_.reset();
  return {};
}

Result<> Held::give_back() {
  if (!lock_) return {};
  TRY_ASSIGN(auto db, open_spool(id_, dir_));
  TRY(run_all_or_none(db, OUT_OF_HAND, ids(), {in_hand_value(hand_), PENDING_FILLER}));
  say_in_hand(*lock_, false);
  lock_.reset();
  return {};
}

bool left_in_hand(std::string_view id, const path& dir) {
  path perch = dir / std::string(id);
  for (int hand = 0; hand < DRAIN_HANDS; ++hand) {
    if (!hands::says_in_hand(hand_lock_file(perch, hand))) continue;
    // Held, it is its holder's, who is still at work; one that cannot be
    // taken (no longer a regular file) is a drain's to replace.
    if (auto lock = try_hand(id, dir, hand); !lock || *lock) return true;
  }
  return false;
}

namespace {

// Puts the rows of `select` that `fits` takes in hand, in one short
// transaction, passes them on holding only their hand, and marks them once
// passed on, or gives them back when `pass_on` declines them.
Result<Passed> pass(std::string_view id, const path& dir, Select select,
                    const std::function<bool(const SpoolRow&)>& fits,
                    const std::function<bool(std::span<const SpoolRow>)>& pass_on,
                    std::optional<std::chrono::milliseconds> lock_wait) {
  TRY_ASSIGN(auto held, hold(id, dir, {select, fits}, lock_wait));
  // Every hand holds rows: this drainer's turn comes once one is free.
  if (!held) {
    Error busy{Error::Kind::Busy, "spool drain lock: every hand held"};
    busy.every_hand_held = true;
    return std::unexpected(std::move(busy));
  }
  size_t rows = held->rows().size();
  if (rows == 0) return Passed{};
  if (!pass_on(held->rows())) {
    // Left in hand when this fails, they are the next drainer's all the same.
    (void)held->give_back();
    return Passed{};
  }
  if (auto marked = held->mark(lock_wait); !marked) {
    return Passed{rows, Unmarked(std::move(*held), std::move(marked.error()))};
  }
  return Passed{rows, std::nullopt};
}

}  // namespace

Result<> Unmarked::settle(std::optional<std::chrono::milliseconds> lock_wait) {
  auto marked = held_.mark(lock_wait);
  if (!marked) error_ = marked.error();
  return marked;
}

Result<Passed> pass_oldest(std::string_view id, const path& dir, bool with_deferred,
                           const std::function<bool(const SpoolRow&)>& pass_on,
                           std::optional<std::chrono::milliseconds> lock_wait) {
  return pass(id, dir, with_deferred ? ONE : ONE_NON_DEFERRED, nullptr,
              [&](std::span<const SpoolRow> rows) { return pass_on(rows.front()); }, lock_wait);
}

Result<Passed> pass_leading(std::string_view id, const path& dir, bool with_deferred,
                            const std::function<bool(const SpoolRow&)>& fits,
                            const std::function<bool(std::span<const SpoolRow>)>& pass_on,
                            std::optional<std::chrono::milliseconds> lock_wait) {
  return pass(id, dir, with_deferred ? ALL : NON_DEFERRED, fits, pass_on, lock_wait);
}

Result<std::vector<std::string>> drain_all(std::string_view id, const path& dir) {
  return take_texts(id, dir, ALL);
}

Result<std::vector<std::string>> drain_non_deferred(std::string_view id, const path& dir) {
  return take_texts(id, dir, NON_DEFERRED);
}

Result<std::vector<DrainedMessage>> drain_non_deferred_with_metadata(std::string_view id,
                                                                     const path& dir) {
  TRY_ASSIGN(auto rows, take(id, dir, {NON_DEFERRED_META}));
  std::vector<DrainedMessage> out;
  for (auto& row : rows) {
    out.push_back({std::move(row.from_id), std::move(row.body), row.created_at});
  }
  return out;
}

Result<std::vector<SpoolRow>> drain_leading(std::string_view id, const path& dir,
                                            const Chooser& choose) {
  return take(id, dir, {PEEK, nullptr, choose});
}

Result<std::vector<SpoolRow>> drain_leading(std::string_view id, const path& dir,
                                            ReadWindow window, const Chooser& choose,
                                            std::chrono::milliseconds lock_wait) {
  return take(id, dir, {PEEK, nullptr, choose, window}, lock_wait);
}

Result<std::optional<Held>> hold_leading(std::string_view id, const path& dir, ReadWindow window,
                                         const Chooser& choose,
                                         std::chrono::milliseconds lock_wait) {
  return hold(id, dir, {PEEK, nullptr, choose, window}, lock_wait);
}

Result<std::vector<SpoolRow>> peek_all(std::string_view id, const path& dir) {
  TRY_ASSIGN(auto db, open_spool(id, dir));
  TRY(purge_expired(db, time::now_epoch_secs_checked()));
  return read_rows(db, PEEK_ALL);
}

Result<> mark_delivered(std::string_view id, std::span<const int64_t> row_ids, const path& dir) {
  if (row_ids.empty()) return {};
  TRY_ASSIGN(auto db, open_spool(id, dir));
  return run_all_or_none(db, MARK, row_ids);
}

}  // namespace common::spool
