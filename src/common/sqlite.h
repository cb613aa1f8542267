#pragma once

// A thin owner over SQLite's C API: every return code becomes an `Error`
// value here and nowhere else. Statements take bound parameters only.

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace common::sqlite {

struct Error {
  int code = SQLITE_ERROR;
  std::string message;
  std::string text() const { return message; }
};

template <typename T = void>
using Result = std::expected<T, Error>;

class Stmt;

class Db {
 public:
  Db() = default;
  ~Db();
  Db(Db&& other) noexcept : db_(other.db_) { other.db_ = nullptr; }
  Db& operator=(Db&& other) noexcept;
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  // Opens (creating when `create`, private to the user: 0600) the database
  // file, never through a symlink at the file itself. The busy timeout is
  // set before anything else touches the file, so that even the first
  // pragma waits for a concurrent writer instead of failing.
  [[nodiscard]]
  static Result<Db> open(const std::filesystem::path& file, bool create = true,
                         int busy_timeout_ms = 5000);
  // Opens an existing database file for reading only: a WAL database is read
  // without making or removing its -wal and -shm files when they are absent.
  [[nodiscard]]
  static Result<Db> open_read_only(const std::filesystem::path& file,
                                   int busy_timeout_ms = 5000);

  // Runs statements that take no parameters (pragmas, DDL, BEGIN/COMMIT).
  [[nodiscard]]
  Result<> exec(const char* sql);
  // Runs "PRAGMA journal_mode=WAL". Switching a fresh file takes an exclusive
  // lock, and SQLite answers a concurrent opener's switch with SQLITE_BUSY at
  // once instead of through the busy handler; so the switch is retried here
  // for up to `busy_limit`.
  [[nodiscard]]
  Result<> enable_wal(std::chrono::milliseconds busy_limit = std::chrono::milliseconds(5000));
  [[nodiscard]]
  Result<Stmt> prepare(std::string_view sql);
  int64_t changes() const;
  Error error(int code) const;
  sqlite3* raw() const { return db_; }

 private:
  explicit Db(sqlite3* db) : db_(db) {}
  [[nodiscard]]
  static Result<Db> open_flags(const std::filesystem::path& file, int flags, int busy_timeout_ms);
  sqlite3* db_ = nullptr;
};

class Stmt {
 public:
  Stmt() = default;
  ~Stmt();
  Stmt(Stmt&& other) noexcept : st_(other.st_), db_(other.db_) { other.st_ = nullptr; }
  Stmt& operator=(Stmt&& other) noexcept;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  // Parameters are numbered from 1.
  [[nodiscard]]
  Result<> bind(int index, std::string_view text);
  [[nodiscard]]
  Result<> bind(int index, int64_t value);
  // Binds `args` to ?1, ?2, ... in order; stops at the first failure.
  template <typename... Args>
  [[nodiscard]]
  Result<> bind_all(const Args&... args) {
    int index = 0;
    Result<> r;
    ((r = r ? bind(++index, args) : r), ...);
    return r;
  }
  // True while a row is available, false when done.
  [[nodiscard]]
  Result<bool> step();
  // Runs to completion, ignoring any rows.
  [[nodiscard]]
  Result<> run();
  [[nodiscard]]
  Result<> reset();

  int64_t column_int(int index) const;
  std::string column_text(int index) const;
  // SQLITE_INTEGER, SQLITE_FLOAT, SQLITE_TEXT, SQLITE_BLOB or SQLITE_NULL.
  int column_type(int index) const;

 private:
  friend class Db;
  Stmt(sqlite3_stmt* st, sqlite3* db) : st_(st), db_(db) {}
  sqlite3_stmt* st_ = nullptr;
  sqlite3* db_ = nullptr;
};

// A write transaction opened with "BEGIN IMMEDIATE": the write lock is taken
// before anything is read, so two connections never select the same rows for
// an update. Rolled back when destroyed without `commit`.
//   auto tx = Transaction::immediate(db);  ...statements...  tx->commit();
class Transaction {
 public:
  [[nodiscard]]
  static Result<Transaction> immediate(Db& db);
  ~Transaction();
  Transaction(Transaction&& other) noexcept : db_(other.db_) { other.db_ = nullptr; }
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  [[nodiscard]]
  Result<> commit();

 private:
  explicit Transaction(Db* db) : db_(db) {}
  Db* db_ = nullptr;
};

}  // namespace common::sqlite
