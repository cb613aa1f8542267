/*
 * Keeps one row per id, with its address and pid, in a SQLite table; no connection outlives the
 * call that opened it. Changes go through open_registry, which sets up WAL, the busy timeout and
 * the table, while lookups open read-only and turn every failure into no entry. The sweep for dead
 * pids first collects its candidates, then removes them one by one through the conditional delete,
 * so a row that changed in between survives.
 */
#include "common/proc.h"
#include "common/registry.h"

#include <unistd.h>

#include "common/time.h"
#include "common/try.h"

namespace common::registry {
namespace {

using sqlite::Db;
using sqlite::Result;

constexpr const char* CREATE_AGENTS =
    "CREATE TABLE IF NOT EXISTS agents (\n"
    "  id TEXT PRIMARY KEY,\n"
    "  address TEXT NOT NULL,\n"
    "  pid INTEGER NOT NULL,\n"
    "  started TEXT NOT NULL\n"
    ")";

// Opens the registry to read rows only: nothing is created, neither the
// journal mode (WAL persists in the file) nor the table is touched, and a
// read-only connection never makes or removes the -wal and -shm files, so a
// lookup writes nothing at all.
Result<Db> open_for_lookup(const std::filesystem::path& dir) {
  return Db::open_read_only(dir / REGISTRY_FILE);
}

std::optional<std::string> address_of(const sqlite::Stmt& st, int column) {
  if (st.column_type(column) != SQLITE_TEXT) return std::nullopt;
  return st.column_text(column);
}

std::optional<uint32_t> pid_of(const sqlite::Stmt& st, int column) {
  if (st.column_type(column) != SQLITE_INTEGER) return std::nullopt;
  int64_t v = st.column_int(column);
  // Checked before the cast, which would wrap: 4294967295 passes, but 4294967296 would become pid
  // 0.
  if (v < 0 || v > int64_t{UINT32_MAX}) return std::nullopt;
  return static_cast<uint32_t>(v);
}

}  // namespace

Result<Db> open_registry(const std::filesystem::path& dir) {
  auto db = Db::open(dir / REGISTRY_FILE);
  if (!db) return db;
  TRY(db->enable_wal());
  // The busy timeout belongs to the connection, not the file, so each open sets it again.
  for (const char* sql : {"PRAGMA busy_timeout=5000", CREATE_AGENTS}) {
    TRY(db->exec(sql));
  }
  return db;
}

Result<> register_address(std::string_view id, const protocol::SocketAddress& address,
                          const std::filesystem::path& dir) {
  TRY_ASSIGN(auto db, open_registry(dir));
  // As id is the primary key, registering an id again replaces its old row whole, start time
  // included.
  TRY_ASSIGN(auto st, db.prepare("INSERT OR REPLACE INTO agents (id, address, pid, started) "
                                 "VALUES (?1, ?2, ?3, ?4)"));
  if (auto r = st.bind_all(id, address.to_string(), int64_t{::getpid()},
                           time::format_timestamp());
      !r) {
    return r;
  }
  return st.run();
}

std::optional<Entry> lookup(std::string_view id, const std::filesystem::path& dir) {
  auto db = open_for_lookup(dir);
  if (!db) return std::nullopt;
  auto st = db->prepare("SELECT address, pid FROM agents WHERE id = ?1");
  if (!st || !st->bind(1, id)) return std::nullopt;
  auto row = st->step();
  if (!row || !*row) return std::nullopt;
  // A row whose cell has the wrong type still yields an Entry, with that field empty; nullopt
  // means no row or a failed read.
  return Entry{address_of(*st, 0), pid_of(*st, 1)};
}

std::optional<std::string> lookup_address(std::string_view id, const std::filesystem::path& dir) {
  auto entry = lookup(id, dir);
  return entry ? entry->address : std::nullopt;
}

std::optional<uint32_t> lookup_pid(std::string_view id, const std::filesystem::path& dir) {
  auto entry = lookup(id, dir);
  return entry ? entry->pid : std::nullopt;
}

Result<> unregister(std::string_view id, const std::filesystem::path& dir) {
  TRY_ASSIGN(auto db, open_registry(dir));
  TRY_ASSIGN(auto st, db.prepare("DELETE FROM agents WHERE id = ?1"));
  if (auto r = st.bind(1, id); !r) return r;
  return st.run();
}

Result<bool> unregister_if_unchanged(std::string_view id, std::string_view address, uint32_t pid,
                                     const std::filesystem::path& dir) {
  TRY_ASSIGN(auto db, open_registry(dir));
  // Matching all three columns in one statement leaves no gap between check and delete: a listener
  // that registered the id anew with another address or pid keeps its row.
  TRY_ASSIGN(auto st, db.prepare("DELETE FROM agents WHERE id = ?1 AND address = ?2 AND pid = ?3"));
  TRY(st.bind_all(id, address, int64_t{pid}));
  TRY(st.run());
  return db.changes() > 0;
}

Result<size_t> unregister_dead(const std::filesystem::path& dir) {
  struct Row {
    std::string id, address;
    uint32_t pid;
  };
  std::vector<Row> dead;
  {
    TRY_ASSIGN(auto db, open_registry(dir));
    TRY_ASSIGN(auto st, db.prepare("SELECT id, address, pid FROM agents"));
    for (;;) {
      TRY_ASSIGN(auto more, st.step());
      if (!more) break;
      // A pid that is no integer or is out of range cannot be tested for life, so its row stays.
      if (st.column_type(2) != SQLITE_INTEGER) continue;
      int64_t pid = st.column_int(2);
      if (pid < 0 || pid > int64_t{UINT32_MAX}) continue;
      if (proc::is_process_alive(static_cast<uint32_t>(pid))) continue;
      dead.push_back({st.column_text(0), st.column_text(1), static_cast<uint32_t>(pid)});
    }
  }
  size_t removed = 0;
  for (const auto& row : dead) {
    // An error here ends the sweep, and rows already deleted stay deleted. With three dead rows,
    // one of them re-registered under a new pid meanwhile, the result is 2.
    TRY_ASSIGN(bool gone, unregister_if_unchanged(row.id, row.address, row.pid, dir));
    if (gone) ++removed;
  }
  return removed;
}

}  // namespace common::registry
