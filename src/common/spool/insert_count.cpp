#include <chrono>
#include <optional>
#include <string>

#include "common/id_validate.h"
#include "common/spool.h"
#include "common/time.h"
#include "common/try.h"

namespace common::spool {
namespace {

// Indexed by the deferred flag. The row's `delivered_at` holds the pending
// filler.
constexpr const char* INSERTS[] = {
    "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred, delivered_at) "
    "VALUES (?1, ?2, ?3, ?4, 0, ?5)",
    "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred, delivered_at) "
    "VALUES (?1, ?2, ?3, ?4, 1, ?5)",
};

// Runs the bound insert `st` and one step of the purge in one write
// transaction: a writer takes the write lock once, as it did before there
// was a purge, so that drainers wait for it no longer.
Result<> insert_and_purge(WriterSpool& spool, sqlite::Stmt& st, int64_t now) {
  TRY_ASSIGN(auto tx, sqlite::Transaction::immediate(spool.db));
  TRY(st.run());
  // Said whole only once every row is dated: the purge counts undated rows
  // from their spooling.
  if (spool.unsaid && date_undated(spool.db, now)) TRY(say_layout_whole(spool.db));
  purge_delivered(spool.db, now);
  return tx.commit();
}

Result<> insert_once(bool deferred, std::string_view target, std::string_view from_id,
                        std::string_view body, const path& dir,
                        std::optional<std::chrono::milliseconds> lock_wait = std::nullopt) {
  TRY_ASSIGN(auto spool, open_spool_for_insert(target, dir, lock_wait));
  auto& db = spool.db;
  TRY_ASSIGN(auto st, db.prepare(INSERTS[deferred ? 1 : 0]));
  int64_t now = time::now_epoch_secs_checked();
  TRY(st.bind_all(from_id, body, now, int64_t{0}, PENDING_FILLER));
  TRY(insert_and_purge(spool, st, now));
  touch_has_messages(target, dir);
  return {};
}

// A writer can lose the lock to busy drainers for longer than one busy
// timeout; a message must not be dropped for that, so a busy insert is tried
// again for a while before the failure is reported.
Result<> insert(bool deferred, std::string_view target, std::string_view from_id,
                        std::string_view body, const path& dir) {
  return retry_while_busy([&] { return insert_once(deferred, target, from_id, body, dir); });
}

Result<int64_t> count(const char* sql, std::string_view id, const path& dir) {
  TRY_ASSIGN(auto db, open_spool(id, dir));
  TRY_ASSIGN(auto st, db.prepare(sql));
  TRY(st.bind(1, time::now_epoch_secs_checked()));
  TRY_ASSIGN(auto row, st.step());
  return row ? st.column_int(0) : 0;
}

}  // namespace

Result<> spool_message(std::string_view target, std::string_view from_id,
                               std::string_view body, const path& dir) {
  return insert(false, target, from_id, body, dir);
}

Result<> spool_message(std::string_view target, std::string_view from_id, std::string_view body,
                       const path& dir, std::chrono::milliseconds lock_wait) {
  return insert_once(false, target, from_id, body, dir, lock_wait);
}

Result<> spool_message_deferred(std::string_view target, std::string_view from_id,
                                std::string_view body, const path& dir,
                                std::optional<std::chrono::milliseconds> lock_wait) {
  if (lock_wait) return insert_once(true, target, from_id, body, dir, lock_wait);
  return insert(true, target, from_id, body, dir);
}

Result<int64_t> keep_delivered(std::string_view target, std::string_view from_id,
                               std::string_view body, const path& dir,
                               std::optional<std::chrono::milliseconds> lock_wait) {
  TRY_ASSIGN(auto spool, open_spool_for_insert(target, dir, lock_wait));
  // Dated as it is spooled, so that no purge step need date it later.
  TRY_ASSIGN(auto st, spool.db.prepare("INSERT INTO messages (from_id, body, created_at, delivered, "
                                       "delivered_at) VALUES (?1, ?2, ?3, 1, ?3)"));
  int64_t now = time::now_epoch_secs_checked();
  TRY(st.bind_all(from_id, body, now));
  TRY(insert_and_purge(spool, st, now));
  return sqlite3_last_insert_rowid(spool.db.raw());
}

// A row in hand (`delivered` 2 and up) is pending until its reader marks it.
Result<int64_t> pending_count(std::string_view id, const path& dir) {
  return count(
      "SELECT COUNT(*) FROM messages WHERE (delivered = 0 OR delivered >= 2) AND "
      "(ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1)",
      id, dir);
}

Result<std::optional<SpoolRow>> read_row(std::string_view id, const path& dir,
                                                 int64_t row_id) {
  if (!id_validate::validate_id(id)) {
    return std::unexpected(Error{Error::Kind::Io, "Invalid perch id: " + std::string(id)});
  }
  path file = dir / std::string(id) / SPOOL_FILE;
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) return std::nullopt;
  TRY_ASSIGN(auto db, sqlite::Db::open_read_only(file));
  TRY_ASSIGN(auto st, db.prepare("SELECT id, from_id, body, created_at FROM messages WHERE id = ?1"));
  TRY(st.bind(1, row_id));
  TRY_ASSIGN(auto found, st.step());
  if (!found) return std::nullopt;
  return SpoolRow{st.column_int(0), st.column_text(1), st.column_text(2), st.column_int(3)};
}

// Ids only grow (AUTOINCREMENT): one at most the highest ever given that
// no row holds is a row deleted, and only the purges delete rows.
Result<bool> row_purged(std::string_view id, const path& dir, int64_t row_id) {
  if (!id_validate::validate_id(id)) {
    return std::unexpected(Error{Error::Kind::Io, "Invalid perch id: " + std::string(id)});
  }
  path file = dir / std::string(id) / SPOOL_FILE;
  std::error_code ec;
  if (row_id < 1 || !std::filesystem::exists(file, ec)) return false;
  TRY_ASSIGN(auto db, sqlite::Db::open_read_only(file));
  // No sequence table: nothing was ever spooled.
  auto st = db.prepare("SELECT seq FROM sqlite_sequence WHERE name = 'messages'");
  if (!st) return false;
  TRY_ASSIGN(auto found, st->step());
  if (!found || st->column_int(0) < row_id) return false;
  TRY_ASSIGN(auto row, read_row(id, dir, row_id));
  return !row.has_value();
}

bool may_hold_pending(const path& spool_file) {
  std::error_code ec;
  if (!std::filesystem::exists(spool_file, ec)) return false;
  auto db = sqlite::Db::open_read_only(spool_file);
  if (!db) return true;
  auto st = db->prepare("SELECT COUNT(*) FROM messages WHERE (delivered = 0 OR delivered >= 2)");
  if (!st) return st.error().message.find("no such table") == std::string::npos;
  auto row = st->step();
  return !row || (*row && st->column_int(0) > 0);
}

std::optional<std::string> spool_damage(const path& spool_file) {
  auto db = sqlite::Db::open_read_only(spool_file);
  if (!db) return db.error().message;
  // Every page is read, so a file cut short shows however small its rest.
  auto check = db->prepare("PRAGMA quick_check");
  if (!check) return check.error().message;
  auto row = check->step();
  if (!row) return row.error().message;
  if (!*row) return "no integrity answer";
  if (auto answer = check->column_text(0); answer != "ok") return answer;
  auto table = db->prepare("SELECT COUNT(*) FROM messages");
  if (!table) return table.error().message;
  if (auto counted = table->step(); !counted) return counted.error().message;
  return std::nullopt;
}

}  // namespace common::spool
