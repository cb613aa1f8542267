// The taking of rows: in one step (taken and marked), or put in hand in a
// drain slot, passed on, then marked or put back.

#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>

#include "common/file.h"
#include "common/spool.h"
#include "common/spool/rows.h"
#include "common/spool/slots.h"
#include "common/time.h"
#include "common/try.h"

namespace common::spool {
namespace {

using rows::Select, rows::Taking;

constexpr const char* UNMARK = "UPDATE messages SET delivered = 0, delivered_at = ?2 WHERE id = ?1";
constexpr const char* PUT_IN_HAND = "UPDATE messages SET delivered = ?2, delivered_at = ?3 WHERE id = ?1";
// Only a row still in that slot: one a peeker has marked meanwhile stays marked.
constexpr const char* OUT_OF_HAND =
    "UPDATE messages SET delivered = 0, delivered_at = ?3 WHERE id = ?1 AND delivered = ?2";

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

// Purges, then frees the slots left by drainers that are gone, selects the
// rows of `taking` and marks them, in one IMMEDIATE transaction: the write
// lock is held before the select, so a concurrent drainer waits and then
// finds these rows delivered.
Result<std::vector<SpoolRow>> take_once(std::string_view id, const path& dir,
                                        const Taking& taking) {
  TRY_ASSIGN(auto db, open_spool(id, dir));
  TRY(purge_expired(db, time::now_epoch_secs_checked()));
  std::vector<file::FileLock> freed;
  std::vector<SpoolRow> taken;
  {
    TRY_ASSIGN(auto tx, sqlite::Transaction::immediate(db));
    TRY_ASSIGN(freed, slots::free_left(db, id, dir, std::nullopt));
    TRY_ASSIGN(taken, rows::select_rows(db, taking));
    TRY(rows::run_each(db, rows::MARK, rows::ids_of(taken)));
    TRY(tx.commit());
  }
  for (const auto& slot : freed) slots::say_holding(slot, false);
  return taken;
}

// A drainer can lose the write lock to writers and other drainers for longer
// than one busy timeout on a loaded machine; that is a turn not had yet, not
// a broken spool, so it is tried again for a while (nothing was taken: the
// transaction rolled back).
Result<std::vector<SpoolRow>> take(std::string_view id, const path& dir, const Taking& taking) {
  return retry_while_busy([&] { return take_once(id, dir, taking); });
}

// As `take_once`, but the rows go into the first free slot instead of being
// marked: none when every slot is held.
Result<std::optional<Held>> hold(std::string_view id, const path& dir, const Taking& taking,
                                 std::optional<std::chrono::milliseconds> lock_wait) {
  TRY_ASSIGN(auto db, rows::open_waiting(id, dir, lock_wait));
  TRY_ASSIGN(auto free, slots::first_free(id, dir));
  if (!free) return std::nullopt;
  auto& [slot, lock] = *free;
  TRY(purge_expired(db, time::now_epoch_secs_checked()));
  // A slot left by a holder that is gone keeps what its file says (its
  // record among it) until its rows are freed.
  bool left = slots::says_in_hand(lock);
  if (!left) slots::say_holding(lock, true);
  std::vector<file::FileLock> freed;
  auto taken = [&]() -> Result<std::vector<SpoolRow>> {
    TRY_ASSIGN(auto tx, sqlite::Transaction::immediate(db));
    TRY_ASSIGN(freed, slots::free_left(db, id, dir, slot, &lock));
    TRY_ASSIGN(auto taken, rows::select_rows(db, taking));
    TRY(rows::run_each(db, PUT_IN_HAND, rows::ids_of(taken),
                       {rows::in_hand_value(slot), IN_HAND_FILLER}));
    TRY(tx.commit());
    return taken;
  }();
  for (const auto& left_slot : freed) slots::say_holding(left_slot, false);
  // Once its rows are freed, a left slot's record goes: it names none of them.
  if (taken && (left || taken->empty())) slots::say_holding(lock, !taken->empty());
  if (!taken && !left) slots::say_holding(lock, false);
  if (!taken) return std::unexpected(std::move(taken.error()));
  return Held(std::string(id), dir, std::move(*taken), slot, std::move(lock));
}

// Puts the rows of `select` that `fits` takes in hand, in one short
// transaction, passes them on holding only their slot, and marks them once
// passed on, or gives them back when `pass_on` declines them.
Result<Passed> pass(std::string_view id, const path& dir, Select select,
                    const std::function<bool(const SpoolRow&)>& fits,
                    const std::function<bool(std::span<const SpoolRow>)>& pass_on,
                    std::optional<std::chrono::milliseconds> lock_wait) {
  TRY_ASSIGN(auto held, hold(id, dir, {select, fits}, lock_wait));
  // Every slot holds rows: this drainer's turn comes once one is free.
  if (!held) {
    Error busy{Error::Kind::Busy, "spool drain lock: every drain slot held"};
    busy.every_slot_held = true;
    return std::unexpected(std::move(busy));
  }
  size_t count = held->rows().size();
  if (count == 0) return Passed{};
  if (!pass_on(held->rows())) {
    // Left in hand when this fails, they are the next drainer's all the same.
    (void)held->give_back();
    return Passed{};
  }
  if (auto marked = held->mark(lock_wait); !marked) {
    return Passed{count, Unmarked(std::move(*held), std::move(marked.error()))};
  }
  return Passed{count, std::nullopt};
}

}  // namespace

Result<std::optional<std::string>> drain_one(std::string_view id, const path& dir) {
  TRY_ASSIGN(auto taken, take(id, dir, {ONE}));
  if (taken.empty()) return std::nullopt;
  return drain_text(taken.front().from_id, taken.front().body);
}

Result<std::vector<DrainedMessage>> drain_non_deferred_with_metadata(std::string_view id,
                                                                     const path& dir) {
  TRY_ASSIGN(auto taken, take(id, dir, {NON_DEFERRED_META}));
  std::vector<DrainedMessage> out;
  for (auto& row : taken) {
    out.push_back({std::move(row.from_id), std::move(row.body), row.created_at});
  }
  return out;
}

Result<> give_back(std::string_view id, int64_t row_id, const path& dir) {
  return give_back(id, std::span<const int64_t>(&row_id, 1), dir);
}

Result<> give_back(std::string_view id, std::span<const int64_t> row_ids, const path& dir) {
  if (row_ids.empty()) return {};
  TRY_ASSIGN(auto db, open_spool(id, dir));
  return rows::run_all_or_none(db, UNMARK, row_ids, {PENDING_FILLER});
}

Result<> mark_delivered(std::string_view id, std::span<const int64_t> row_ids, const path& dir) {
  if (row_ids.empty()) return {};
  TRY_ASSIGN(auto db, open_spool(id, dir));
  return rows::run_all_or_none(db, rows::MARK, row_ids);
}

std::vector<int64_t> Held::ids() const { return rows::ids_of(rows_); }

Result<> Held::mark(std::optional<std::chrono::milliseconds> lock_wait) {
  if (!lock_) return {};
  // Should this holder end before its mark, whoever frees its slot marks them.
  slots::say_printed(*lock_, ids());
  TRY_ASSIGN(auto db, rows::open_waiting(id_, dir_, lock_wait));
  TRY(rows::run_all_or_none(db, rows::MARK, ids()));
  slots::say_holding(*lock_, false);
  lock_.reset();
  return {};
}

Result<> Held::give_back() {
  if (!lock_) return {};
  TRY_ASSIGN(auto db, open_spool(id_, dir_));
  TRY(rows::run_all_or_none(db, OUT_OF_HAND, ids(), {rows::in_hand_value(slot_), PENDING_FILLER}));
  slots::say_holding(*lock_, false);
  lock_.reset();
  return {};
}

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

Result<std::optional<Held>> hold_leading(std::string_view id, const path& dir, ReadWindow window,
                                         const rows::Chooser& choose,
                                         std::chrono::milliseconds lock_wait) {
  return hold(id, dir, {PEEK, nullptr, choose, window}, lock_wait);
}

}  // namespace common::spool
