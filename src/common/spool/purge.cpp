// Keeping a spool to its bounds. Every message a perch takes leaves its row
// behind, delivered, so that a reader shown it only in part can read it
// whole later (`read-message`); without a purge those rows would pile up for
// as long as the perch lives, and every drain would wade through them.
//
// Writers keep the bound, a short step in each insert's transaction: a
// spool only grows through its inserts, and no drainer (a hook on every
// prompt and tool call) pays for it. Drainers pay only for what is pending,
// through the index on `delivered`.

#include "common/spool.h"

namespace common::spool {
namespace {

// The rows by state, so that the pending ones are found without reading the
// delivered ones, and the expired ones without reading any.
constexpr const char* INDEXES[] = {
    "CREATE INDEX IF NOT EXISTS messages_by_state ON messages (delivered)",
    "CREATE INDEX IF NOT EXISTS messages_expiring ON messages (created_at) WHERE ttl_seconds > 0",
};

// When each row was delivered, recorded by the spool itself so that every
// drainer's mark counts, an older binary's included; 0 for a row marked
// before, until the purge dates it. A row is marked from pending or from in hand (2). The trigger is
// made only once the column is there: a trigger naming a missing column
// would fail every mark.
constexpr const char* ADD_DELIVERED_AT =
    "ALTER TABLE messages ADD COLUMN delivered_at INTEGER NOT NULL DEFAULT 0";
constexpr const char* HAS_DELIVERED_AT = "SELECT delivered_at FROM messages LIMIT 0";
constexpr const char* RECORD_DELIVERY =
    "CREATE TRIGGER IF NOT EXISTS messages_delivered_at AFTER UPDATE OF delivered ON messages "
    "WHEN NEW.delivered = 1 AND OLD.delivered <> 1 BEGIN "
    "UPDATE messages SET delivered_at = CAST(strftime('%s', 'now') AS INTEGER) "
    "WHERE id = NEW.id; END";

// The oldest delivered rows looked at by one step: more than one insert
// adds, so the purge keeps up, and few enough that a step stays short even
// when each holds a large body.
constexpr int64_t STEP_ROWS = 32;

// When the oldest delivered rows were delivered, 0 for those whose delivery
// was not recorded.
constexpr const char* OLDEST_DELIVERED =
    "SELECT delivered_at FROM messages WHERE delivered = 1 ORDER BY id LIMIT ?1";

// Of the oldest delivered rows, those whose delivery was not recorded
// (marked before the trigger existed, or kept delivered from the start) are
// dated now: their week starts no earlier than the upgrade, so that a row a
// block named a minute ago is still there to be read whole.
constexpr const char* DATE_UNDATED =
    "UPDATE messages SET delivered_at = ?1 WHERE id IN "
    "(SELECT id FROM messages WHERE delivered = 1 ORDER BY id LIMIT ?2) "
    "AND delivered_at = 0";

// Of the oldest delivered rows, those delivered before the cut-off. Only the
// step's rows are looked at: a row delivered lately ahead of older ones
// holds the purge back until it is old too, which costs room for a while,
// never a long step.
constexpr const char* PURGE =
    "DELETE FROM messages WHERE id IN "
    "(SELECT id FROM messages WHERE delivered = 1 ORDER BY id LIMIT ?2) "
    "AND delivered_at < ?1";

}  // namespace

// Whether the indexes and the trigger are all there.
constexpr const char* PREPARED =
    "SELECT COUNT(*) FROM sqlite_master WHERE name IN "
    "('messages_by_state', 'messages_expiring', 'messages_delivered_at')";

namespace {

bool prepared(sqlite::Db& db) {
  auto st = db.prepare(PREPARED);
  return st && st->step().value_or(false) && st->column_int(0) == 3;
}

}  // namespace

bool prepare_purge(sqlite::Db& db) {
  if (prepared(db)) return true;
  // Each finds its work done on every spool but a new or an older one, and
  // then changes nothing and waits for no lock.
  for (const char* sql : INDEXES) (void)db.exec(sql);
  (void)db.exec(ADD_DELIVERED_AT);
  if (db.prepare(HAS_DELIVERED_AT)) (void)db.exec(RECORD_DELIVERY);
  return prepared(db);
}

void purge_delivered(sqlite::Db& db, int64_t now) {
  // The step's rows are looked at first, by one short read: most inserts
  // find nothing to date or delete, and then spare themselves the two
  // statements that would. A step that fails (a spool without the column
  // yet) is left to the next.
  bool undated = false, due = false;
  {
    auto oldest = db.prepare(OLDEST_DELIVERED);
    if (!oldest || !oldest->bind(1, STEP_ROWS)) return;
    for (;;) {
      auto row = oldest->step();
      if (!row) return;
      if (!*row) break;
      int64_t at = oldest->column_int(0);
      if (at == 0) undated = true;
      else if (at < now - DELIVERED_KEPT_SECS) due = true;
    }
  }
  if (undated) {
    auto dated = db.prepare(DATE_UNDATED);
    if (!dated || !dated->bind_all(now, STEP_ROWS) || !dated->run()) return;
  }
  if (!due) return;
  auto st = db.prepare(PURGE);
  if (st && st->bind_all(now - DELIVERED_KEPT_SECS, STEP_ROWS)) (void)st->run();
}

}  // namespace common::spool
