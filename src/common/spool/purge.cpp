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
#include "common/try.h"

namespace common::spool {
namespace {

// The rows by state, so that the pending ones are found without reading the
// delivered ones, and the expired ones without reading any; the delivered
// ones by age, so that the purge finds those due, wherever they lie, from
// the index alone: `delivered_at` lies past the body in a row, and reading
// it from a row of megabytes walks all of its pages.
constexpr const char* PURGEABLE_INDEX =
    "CREATE INDEX IF NOT EXISTS messages_purgeable ON messages (max(created_at, delivered_at)) "
    "WHERE delivered = 1";
constexpr const char* INDEXES[] = {
    "CREATE INDEX IF NOT EXISTS messages_by_state ON messages (delivered)",
    "CREATE INDEX IF NOT EXISTS messages_expiring ON messages (created_at) WHERE ttl_seconds > 0",
    PURGEABLE_INDEX,
};

// When each row was delivered. This version's marks set it themselves; the
// trigger dates the marks of older versions, which set `delivered` alone,
// and leaves this version's alone, so that a mark rewrites its row once.
// Every open makes sure of the column first: a trigger naming a missing
// column would fail every mark. One made by an earlier version (without
// the last condition) is replaced.
constexpr const char* DROP_RECORD_DELIVERY = "DROP TRIGGER IF EXISTS messages_delivered_at";
constexpr const char* RECORD_DELIVERY =
    "CREATE TRIGGER IF NOT EXISTS messages_delivered_at AFTER UPDATE OF delivered ON messages "
    "WHEN NEW.delivered = 1 AND OLD.delivered <> 1 AND NEW.delivered_at = OLD.delivered_at BEGIN "
    "UPDATE messages SET delivered_at = CAST(strftime('%s', 'now') AS INTEGER) "
    "WHERE id = NEW.id; END";

// Whether every column and index is there, and whether the trigger is, this
// version's.
constexpr const char* PREPARED =
    "SELECT (SELECT COUNT(*) FROM sqlite_master WHERE name IN "
    "('messages_by_state', 'messages_expiring', 'messages_purgeable')) + "
    "(SELECT COUNT(*) FROM pragma_table_info('messages') WHERE name IN "
    "('delivered', 'deferred', 'delivered_at'))";
constexpr int64_t PREPARED_ALL = 6;
constexpr const char* HAS_OWN_TRIGGER =
    "SELECT 1 FROM sqlite_master WHERE name = 'messages_delivered_at' AND "
    "instr(sql, 'NEW.delivered_at = OLD.delivered_at') > 0";

// The rows one step deletes at most: more than one insert adds, so the
// purge keeps up, and few enough that a step stays short even when each
// holds a large body.
constexpr int64_t STEP_ROWS = 32;

// Undated rows (0, or a filler left by a mark the trigger missed) count
// from their spooling, as older versions count them: after the upgrade
// that dated the others, only an older version's row kept delivered from
// the start is one, and it was spooled when it was delivered.
constexpr const char* ANY_DUE =
    "SELECT 1 FROM messages INDEXED BY messages_purgeable "
    "WHERE delivered = 1 AND max(created_at, delivered_at) < ?1 LIMIT 1";
constexpr const char* PURGE =
    "DELETE FROM messages WHERE id IN (SELECT id FROM messages INDEXED BY messages_purgeable "
    "WHERE delivered = 1 AND max(created_at, delivered_at) < ?1 LIMIT ?2)";

constexpr const char* DATE_UNDATED =
    "UPDATE messages SET delivered_at = ?1 WHERE delivered = 1 AND delivered_at <= 0";

bool own_trigger(sqlite::Db& db) {
  auto st = db.prepare(HAS_OWN_TRIGGER);
  return st && st->step().value_or(false);
}

bool prepared(sqlite::Db& db) {
  auto st = db.prepare(PREPARED);
  return st && st->step().value_or(false) && st->column_int(0) == PREPARED_ALL && own_trigger(db);
}

// Replaces an earlier version's trigger (or makes a missing one) in one
// transaction, so that no mark goes undated between the two.
void record_delivery(sqlite::Db& db) {
  auto tx = sqlite::Transaction::immediate(db);
  if (!tx || !db.exec(DROP_RECORD_DELIVERY) || !db.exec(RECORD_DELIVERY)) return;
  (void)tx->commit();
}

}  // namespace

bool prepare_purge(sqlite::Db& db) {
  if (prepared(db)) return true;
  // Each finds its work done on every spool but a new or an older one, and
  // then changes nothing and waits for no lock.
  for (const char* sql : INDEXES) (void)db.exec(sql);
  if (!own_trigger(db)) record_delivery(db);
  return prepared(db);
}

Result<> date_undated(sqlite::Db& db, int64_t now) {
  TRY_ASSIGN(auto st, db.prepare(DATE_UNDATED));
  TRY(st.bind(1, now));
  return st.run();
}

void purge_delivered(sqlite::Db& db, int64_t now) {
  // Looked for first, by one read of the index: most inserts find nothing
  // due, and then spare themselves the delete. A step that fails (a spool
  // without the index yet) is left to the next.
  int64_t cut_off = now - DELIVERED_KEPT_SECS;
  {
    auto due = db.prepare(ANY_DUE);
    if (!due || !due->bind(1, cut_off)) return;
    auto found = due->step();
    if (!found || !*found) return;
  }
  auto st = db.prepare(PURGE);
  if (st && st->bind_all(cut_off, STEP_ROWS)) (void)st->run();
}

}  // namespace common::spool
