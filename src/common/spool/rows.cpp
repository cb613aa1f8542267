// The rows as the drains read and change them (rows.h), and the readers
// that take nothing: `peek_all`, and a row's drain text.

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>

#include "common/protocol.h"
#include "common/spool.h"
#include "common/spool/rows.h"
#include "common/time.h"
#include "common/try.h"

namespace common::spool {
namespace rows {
namespace {

// Every pending row, those in hand too.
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

}  // namespace

Result<> run_each(sqlite::Db& db, const char* sql, std::span<const int64_t> ids,
                  std::initializer_list<int64_t> fixed) {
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

Result<> run_all_or_none(sqlite::Db& db, const char* sql, std::span<const int64_t> ids,
                         std::initializer_list<int64_t> fixed) {
  TRY_ASSIGN(auto tx, sqlite::Transaction::immediate(db));
  TRY(run_each(db, sql, ids, fixed));
  return tx.commit();
}

std::vector<int64_t> ids_of(const std::vector<SpoolRow>& rows) {
  std::vector<int64_t> ids;
  for (const auto& row : rows) ids.push_back(row.id);
  return ids;
}

Result<sqlite::Db> open_waiting(std::string_view id, const path& dir,
                                std::optional<std::chrono::milliseconds> lock_wait) {
  TRY_ASSIGN(auto db, open_spool(id, dir));
  if (lock_wait) TRY(db.exec(("PRAGMA busy_timeout=" + std::to_string(lock_wait->count())).c_str()));
  return db;
}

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

}  // namespace rows

std::string drain_text(std::string_view from_id, std::string_view body) {
  if (from_id.empty()) return std::string(body);
  std::string out(protocol::REPLY_TO_PREFIX);
  out.append(from_id).push_back('\n');
  out.append(body);
  return out;
}

Result<std::vector<SpoolRow>> peek_all(std::string_view id, const path& dir) {
  TRY_ASSIGN(auto db, open_spool(id, dir));
  TRY(purge_expired(db, time::now_epoch_secs_checked()));
  return rows::read_rows(db, rows::PEEK_ALL);
}

}  // namespace common::spool
