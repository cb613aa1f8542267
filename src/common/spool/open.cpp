#include <fcntl.h>

#include <cstdio>

#include "common/fd.h"
#include "common/file.h"
#include "common/id_validate.h"
#include "common/spool.h"
#include "common/try.h"

namespace common::spool {
namespace {

constexpr const char* CREATE_MESSAGES =
    "CREATE TABLE IF NOT EXISTS messages (\n"
    "  id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "  from_id TEXT NOT NULL,\n"
    "  body TEXT NOT NULL,\n"
    "  created_at INTEGER NOT NULL,\n"
    "  ttl_seconds INTEGER NOT NULL DEFAULT 0,\n"
    "  delivered INTEGER NOT NULL DEFAULT 0,\n"
    "  deferred INTEGER NOT NULL DEFAULT 0,\n"
    "  delivered_at INTEGER NOT NULL DEFAULT 0\n"
    ")";

// Spools written before these columns existed gain them here. Only a
// column that is missing is added: an ALTER waits for the write lock even
// where it would fail, and the open of a spool whose header does not say
// its layout yet would wait out a held lock twice, whoever opens it. Every
// change of a row's state sets `delivered_at`, so an open that cannot add
// it fails (a write lock held past the wait is Busy, a wait like any other).
struct Upgrade {
  const char* column;
  const char* sql;
};
constexpr Upgrade UPGRADES[] = {
    {"delivered", "ALTER TABLE messages ADD COLUMN delivered INTEGER NOT NULL DEFAULT 0"},
    {"deferred", "ALTER TABLE messages ADD COLUMN deferred INTEGER NOT NULL DEFAULT 0"},
};

bool has_column(sqlite::Db& db, const char* column) {
  auto st = db.prepare("SELECT 1 FROM pragma_table_info('messages') WHERE name = ?1");
  return st && st->bind(1, std::string_view(column)) && st->step().value_or(false);
}
constexpr const char* ADD_DELIVERED_AT =
    "ALTER TABLE messages ADD COLUMN delivered_at INTEGER NOT NULL DEFAULT 0";
constexpr const char* HAS_DELIVERED_AT = "SELECT delivered_at FROM messages LIMIT 0";

// The spool's layout word, kept in the file's header (`PRAGMA
// user_version`): written by a writer that found the table with every
// column and the writers' purge with its indexes and trigger, as LAYOUT in
// the top byte and the schema cookie of that moment below (`PRAGMA
// schema_version`, which SQLite moves at every change of the schema). An
// open that finds the word matching skips the statements that make them,
// which every send and hook would otherwise parse; the WAL mode they also
// set is kept in the file. A spool whose schema changed since (an index or
// the trigger dropped, a VACUUM) or whose word was written by hand or by
// another version no longer matches, and its next writer makes the layout
// whole again, once. Older versions never write it, and a spool made anew
// starts at 0.
constexpr int64_t LAYOUT = 2;
constexpr int64_t COOKIE_BITS = 24;

Result<int64_t> header_value(sqlite::Db& db, const char* pragma) {
  TRY_ASSIGN(auto st, db.prepare(pragma));
  TRY_ASSIGN(auto row, st.step());
  return row ? st.column_int(0) : 0;
}

Result<int64_t> layout_word(sqlite::Db& db) {
  TRY_ASSIGN(auto cookie, header_value(db, "PRAGMA schema_version"));
  return LAYOUT << COOKIE_BITS | (cookie & ((int64_t{1} << COOKIE_BITS) - 1));
}

bool schema_complete(sqlite::Db& db) {
  auto said = header_value(db, "PRAGMA user_version");
  auto word = layout_word(db);
  return said && word && *said == *word;
}

// `complete` tells whether the header says the schema is whole.
Result<sqlite::Db> open_at(std::string_view id, const path& dir, bool& complete) {
  if (!id_validate::validate_id(id)) {
    return std::unexpected(
        Error{Error::Kind::Io, "Invalid perch id: " + std::string(id)});
  }
  path folder = dir / std::string(id);
  std::error_code ec;
  auto kind = std::filesystem::symlink_status(folder, ec).type();
  if (kind == std::filesystem::file_type::not_found) {
    if (auto err = file::create_private_dirs(folder)) {
      return std::unexpected(Error{Error::Kind::Io, err.message()});
    }
  } else if (kind == std::filesystem::file_type::symlink) {
    // A perch folder that points elsewhere would put the spool outside the store.
    return std::unexpected(
        Error{Error::Kind::Io, "perch folder " + folder.string() + " is a symlink"});
  }
  auto db = sqlite::Db::open(folder / SPOOL_FILE);
  if (!db) return db;
  complete = schema_complete(*db);
  if (complete) return db;
  TRY(db->enable_wal());
  for (const char* sql : {"PRAGMA busy_timeout=5000", CREATE_MESSAGES}) {
    TRY(db->exec(sql));
  }
  for (const auto& upgrade : UPGRADES) {
    if (!has_column(*db, upgrade.column)) (void)db->exec(upgrade.sql);
  }
  if (!db->prepare(HAS_DELIVERED_AT)) {
    auto added = db->exec(ADD_DELIVERED_AT);
    if (!added && !db->prepare(HAS_DELIVERED_AT)) return std::unexpected(added.error());
  }
  return db;
}

}  // namespace

Result<sqlite::Db> open_spool(std::string_view id, const path& dir) {
  bool complete = false;
  return open_at(id, dir, complete);
}

Result<WriterSpool> open_spool_for_insert(std::string_view id, const path& dir,
                                          std::optional<std::chrono::milliseconds> lock_wait) {
  bool complete = false;
  TRY_ASSIGN(auto db, open_at(id, dir, complete));
  if (lock_wait) {
    TRY(db.exec(("PRAGMA busy_timeout=" + std::to_string(lock_wait->count())).c_str()));
  }
  bool unsaid = !complete && prepare_purge(db);
  return WriterSpool{std::move(db), unsaid};
}

Result<> say_layout_whole(sqlite::Db& db) {
  TRY_ASSIGN(auto word, layout_word(db));
  return db.exec(("PRAGMA user_version=" + std::to_string(word)).c_str());
}

Result<> purge_expired(sqlite::Db& db, int64_t now) {
  // Looked for first, by a read: a DELETE takes the write lock even when it
  // removes nothing, and a poll stopped while holding it (Ctrl-Z) would hold
  // up every sender.
  {
    // Finalized before the DELETE, so that its read ends first.
    TRY_ASSIGN(auto any, db.prepare("SELECT 1 FROM messages WHERE ttl_seconds > 0 AND "
                                    "created_at + ttl_seconds < ?1 LIMIT 1"));
    if (auto r = any.bind(1, now); !r) return r;
    TRY_ASSIGN(bool expired, any.step());
    if (!expired) return {};
  }
  TRY_ASSIGN(auto st, db.prepare("DELETE FROM messages WHERE ttl_seconds > 0 AND "
                                 "created_at + ttl_seconds < ?1"));
  if (auto r = st.bind(1, now); !r) return r;
  return st.run();
}

void touch_has_messages(std::string_view target, const path& dir) {
  // Never through a symlink: the marker would truncate or create whatever it names.
  (void)fd::Fd::open(dir / std::string(target) / HAS_MESSAGES_FILE,
                     O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
}

bool claim_has_messages(std::string_view target, const path& dir) {
  auto marker = dir / std::string(target) / HAS_MESSAGES_FILE;
  // A link in its place is removed itself, never what it names.
  return ::remove(marker.c_str()) == 0;
}

}  // namespace common::spool
