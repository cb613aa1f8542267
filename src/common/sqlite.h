#pragma once

// A thin owner over SQLite's C API: every return code becomes an `Error`
// value here and nowhere else. Statements take bound parameters only.

#include <sqlite3.h>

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

  // Opens (creating when `create`) the database file. The busy timeout is set
  // before anything else touches the file, so that even the first pragma
  // waits for a concurrent writer instead of failing.
  static Result<Db> open(const std::filesystem::path& file, bool create = true,
                         int busy_timeout_ms = 5000);

  // Runs statements that take no parameters (pragmas, DDL, BEGIN/COMMIT).
  Result<> exec(const char* sql);
  Result<Stmt> prepare(std::string_view sql);
  int64_t changes() const;
  int64_t last_insert_rowid() const;
  Error error(int code) const;
  sqlite3* raw() const { return db_; }

 private:
  explicit Db(sqlite3* db) : db_(db) {}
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
  Result<> bind(int index, std::string_view text);
  Result<> bind(int index, int64_t value);
  Result<> bind_null(int index);
  // True while a row is available, false when done.
  Result<bool> step();
  // Runs to completion, ignoring any rows.
  Result<> run();
  Result<> reset();

  int64_t column_int(int index) const;
  std::string column_text(int index) const;
  bool column_is_null(int index) const;

 private:
  friend class Db;
  Stmt(sqlite3_stmt* st, sqlite3* db) : st_(st), db_(db) {}
  sqlite3_stmt* st_ = nullptr;
  sqlite3* db_ = nullptr;
};

}  // namespace common::sqlite
