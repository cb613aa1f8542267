#include "common/sqlite.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <thread>

#include "common/fd.h"
#include "common/try.h"

namespace common::sqlite {

Db::~Db() {
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

Db& Db::operator=(Db&& other) noexcept {
  if (this != &other) {
    if (db_ != nullptr) sqlite3_close_v2(db_);
    db_ = other.db_;
    other.db_ = nullptr;
  }
  return *this;
}

Error Db::error(int code) const {
  return Error{code, db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(code)};
}

namespace {

// Process-wide settings, made before SQLite initialises itself. No page
// cache memory is set aside in advance: every command is a short process
// that reads a few pages, and touching a bulk allocation it never uses
// costs it a page fault per 4 KiB.
void configure_once() {
  static const bool configured = [] {
    (void)sqlite3_config(SQLITE_CONFIG_PAGECACHE, nullptr, 0, 0);
    (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    return true;
  }();
  (void)configured;
}

}  // namespace

Result<Db> Db::open(const std::filesystem::path& given, bool create, int busy_timeout_ms) {
  // SQLite refuses a symlink anywhere in the name it is given; only the file
  // itself is held to that, so the folders are resolved first.
  std::error_code ec;
  auto folder =
      std::filesystem::canonical(given.parent_path().empty() ? "." : given.parent_path(), ec);
  const auto file = ec ? given : folder / given.filename();
  if (create) {
    // Created private before SQLite sees it; its journal files take the
    // database's mode.
    (void)fd::Fd::open(file, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  }
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW | (create ? SQLITE_OPEN_CREATE : 0);
  return open_flags(file, flags, busy_timeout_ms);
}

Result<Db> Db::open_read_only(const std::filesystem::path& file, int busy_timeout_ms) {
  // Reading cannot harm what a symlink names, so the folders are not
  // resolved: that would cost a look-up per path component on every send.
  // But a FIFO in the file's place would hold a read-only open until some
  // writer came, and a link there would show another database as this one
  // (another perch's messages as its own): anything but a regular file is
  // one that cannot be read.
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0) {
    // What SQLite would answer, without its look at each folder of the name
    // first: a send looks up a registry that may not be there yet.
    if (errno == ENOENT) {
      return std::unexpected(Error{SQLITE_CANTOPEN, sqlite3_errstr(SQLITE_CANTOPEN)});
    }
  } else if (!S_ISREG(st.st_mode)) {
    return std::unexpected(Error{SQLITE_CANTOPEN, "not a regular file: " + file.string()});
  }
  return open_flags(file, SQLITE_OPEN_READONLY, busy_timeout_ms);
}

Result<Db> Db::open_flags(const std::filesystem::path& file, int flags, int busy_timeout_ms) {
  configure_once();
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(file.c_str(), &raw, flags | SQLITE_OPEN_NOMUTEX, nullptr);
  Db db(raw);
  if (rc != SQLITE_OK) {
    Error e{rc, raw != nullptr ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)};
    return std::unexpected(e);
  }
  sqlite3_extended_result_codes(raw, 0);
  rc = sqlite3_busy_timeout(raw, busy_timeout_ms);
  if (rc != SQLITE_OK) return std::unexpected(db.error(rc));
  return db;
}

Result<> Db::exec(const char* sql) {
  char* msg = nullptr;
  int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &msg);
  if (rc != SQLITE_OK) {
    Error e{rc, msg != nullptr ? msg : sqlite3_errstr(rc)};
    sqlite3_free(msg);
    return std::unexpected(e);
  }
  return {};
}

Result<> Db::enable_wal(std::chrono::milliseconds busy_limit) {
  auto deadline = std::chrono::steady_clock::now() + busy_limit;
  for (;;) {
    auto r = exec("PRAGMA journal_mode=WAL");
    if (r || r.error().code != SQLITE_BUSY || std::chrono::steady_clock::now() >= deadline) {
      return r;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

Result<Stmt> Db::prepare(std::string_view sql) {
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &st, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(error(rc));
  return Stmt(st, db_);
}

int64_t Db::changes() const { return sqlite3_changes64(db_); }
Stmt::~Stmt() {
  if (st_ != nullptr) sqlite3_finalize(st_);
}

Stmt& Stmt::operator=(Stmt&& other) noexcept {
  if (this != &other) {
    if (st_ != nullptr) sqlite3_finalize(st_);
    st_ = other.st_;
    db_ = other.db_;
    other.st_ = nullptr;
  }
  return *this;
}

namespace {
Error stmt_error(sqlite3* db, int rc) { return Error{rc, db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc)}; }
}  // namespace

Result<> Stmt::bind(int index, std::string_view text) {
  int rc = sqlite3_bind_text64(st_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) return std::unexpected(stmt_error(db_, rc));
  return {};
}

Result<> Stmt::bind(int index, int64_t value) {
  int rc = sqlite3_bind_int64(st_, index, value);
  if (rc != SQLITE_OK) return std::unexpected(stmt_error(db_, rc));
  return {};
}

Result<bool> Stmt::step() {
  int rc = sqlite3_step(st_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(stmt_error(db_, rc));
}

Result<> Stmt::run() {
  for (;;) {
    TRY_ASSIGN(auto r, step());
    if (!r) return {};
  }
}

Result<> Stmt::reset() {
  int rc = sqlite3_reset(st_);
  if (rc != SQLITE_OK) return std::unexpected(stmt_error(db_, rc));
  return {};
}

int64_t Stmt::column_int(int index) const { return sqlite3_column_int64(st_, index); }

std::string Stmt::column_text(int index) const {
  const unsigned char* t = sqlite3_column_text(st_, index);
  int n = sqlite3_column_bytes(st_, index);
  return t != nullptr ? std::string(reinterpret_cast<const char*>(t), static_cast<size_t>(n))
                      : std::string();
}

int Stmt::column_type(int index) const { return sqlite3_column_type(st_, index); }

Result<Transaction> Transaction::immediate(Db& db) {
  TRY(db.exec("BEGIN IMMEDIATE"));
  return Transaction(&db);
}

Transaction::~Transaction() {
  // Best effort: when the rollback fails too, closing the connection
  // discards the open transaction anyway.
  if (db_ != nullptr) (void)db_->exec("ROLLBACK");
}

Result<> Transaction::commit() {
  Db* db = db_;
  db_ = nullptr;
  if (db == nullptr) return std::unexpected(Error{SQLITE_MISUSE, "transaction already ended"});
  auto r = db->exec("COMMIT");
  if (!r) (void)db->exec("ROLLBACK");
  return r;
}

}  // namespace common::sqlite
