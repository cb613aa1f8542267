#pragma once

// The spool: the durable queue of one perch, DIR/ID/spool.db, a SQLite
// database (WAL, busy timeout 5000 ms) with one table:
//   messages (id INTEGER PRIMARY KEY AUTOINCREMENT, from_id TEXT NOT NULL,
//             body TEXT NOT NULL, created_at INTEGER NOT NULL,
//             ttl_seconds INTEGER NOT NULL DEFAULT 0,
//             delivered INTEGER NOT NULL DEFAULT 0,
//             deferred INTEGER NOT NULL DEFAULT 0,
//             delivered_at INTEGER NOT NULL DEFAULT 0)
// A row is pending while `delivered` is 0 or 2 and up and it has not expired
// (ttl_seconds > 0 and created_at + ttl_seconds < now): 2 + K is a row in
// hand in drain slot K, taken by a drainer that passes it on and marks it 1
// once it is out.
// Drained rows stay, marked delivered, for DELIVERED_KEPT_SECS after their
// delivery (the column `delivered_at`, set by the mark, or by a trigger for
// an older version's; a row marked before the column existed counts from
// the upgrade that made it, one kept delivered from the start by an older
// version from its `created_at`); each insert then purges a few of those
// due, and drains purge the expired ones. An index on `delivered` keeps a
// drain's cost to what is pending, and one on the delivered rows' age the
// purge's to what is due.
// While a row is not delivered, `delivered_at` holds a filler that keeps
// its record the same size in every state (`PENDING_FILLER` pending,
// `IN_HAND_FILLER` in hand, a date delivered): SQLite rewrites a row in
// place, only the pages that changed, when its record keeps its size, and
// otherwise writes the whole record again, body and all. Every statement
// that changes `delivered` sets `delivered_at` with it.
// Every successful insert also writes the empty marker `.has-messages` into
// the store's perch folder of the target.
//
// Callers pass the store folder (`vellary_dir`) as DIR. Every operation opens
// its own connection and closes it. A row is taken (marked 1, or put in hand)
// inside one "BEGIN IMMEDIATE" transaction, which every version of the tool
// drains in, so however many processes drain one spool, each row is handed
// out once. No write lock is held while a row in hand is passed on: senders
// and alarms never wait for a reader. Older versions take only rows marked 0,
// so they leave a row in hand alone too.
// A drainer that puts rows in hand holds its drain slot (a flock on the
// slot's lock file, see DRAIN_SLOTS) until they are marked, and the lock
// file is not empty meanwhile; once they are passed on it names them, so
// that whoever frees the slot of a holder that ended before its mark marks
// them. Nobody waits for a slot: a drainer takes the first free one. Before
// it takes anything, every drainer puts back to 0 the rows in a slot nobody
// holds, left by a drainer that ended first, so that any drainer, an older
// version's too, finds them pending; `left_in_hand` tells from the lock
// files alone whether there may be such rows.
//
// Writers (insert_count.cpp): spool_message / spool_message_deferred /
// keep_delivered. Readers (take.cpp, the slots in slots.cpp): drain_one and
// drain_non_deferred_with_metadata take and mark; pass_oldest, pass_leading
// and hold_leading put rows in hand and mark them once their reader has
// passed them on; peek_all then mark_delivered takes in two steps. A reader
// that takes and marks in one step tries again for up to 30 s when the
// write lock stays held past the busy wait, as writers do.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/file.h"
#include "common/sqlite.h"

namespace common::spool {

using std::filesystem::path;

// Why a spool operation failed, in the spool's own terms: callers decide by
// the kind whether to wait and try again, and never see SQLite's codes.
struct Error {
  enum class Kind {
    Busy,     // its lock is held past the wait (a writer, or another drainer's turn)
    Full,     // the disk is full
    Damaged,  // the file is no database, or a broken one
    Io,       // any other failure to open, read or write it
  };
  Kind kind = Kind::Io;
  std::string message;
  // Busy because every drain slot is held by another drainer (stuck with
  // its rows in hand), not for SQLite's write lock.
  bool every_slot_held = false;

  Error(Kind kind, std::string message) : kind(kind), message(std::move(message)) {}
  // SQLite's failure, by its code: the spool's own sources pass those up as
  // they come, so the conversion is implicit.
  Error(const sqlite::Error& e);  // NOLINT(google-explicit-constructor)
  std::string text() const { return message; }
  // Whether it is only a wait: tried again later, it may pass.
  bool retryable() const { return kind == Kind::Busy || kind == Kind::Full; }
};

template <typename T = void>
using Result = std::expected<T, Error>;

// A step that lost SQLite's write lock past the busy wait, tried again for up
// to 30 s: on a loaded machine that is a turn not had yet, not a broken spool.
// `once` must leave nothing behind when it fails (its transaction rolled back).
template <typename Once>
auto retry_while_busy(Once once) -> decltype(once()) {
  auto give_up_at = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    auto r = once();
    if (r || r.error().kind != Error::Kind::Busy || std::chrono::steady_clock::now() >= give_up_at) {
      return r;
    }
  }
}

constexpr const char* SPOOL_FILE = "spool.db";
constexpr const char* HAS_MESSAGES_FILE = ".has-messages";
// How long a drainer that must never stall its caller (a hook) waits for
// SQLite's write lock: a sender's insert holds it a moment, while an older
// version's reader may hold it as long as its output is stuck.
inline constexpr std::chrono::milliseconds BRIEF_LOCK_WAIT{20};

// One pending row as `peek_all` returns it.
struct SpoolRow {
  int64_t id = 0;
  std::string from_id;
  std::string body;
  int64_t created_at = 0;
  bool operator==(const SpoolRow&) const = default;
};

// One row as `drain_non_deferred_with_metadata` returns it.
struct DrainedMessage {
  std::string from_id;
  std::string body;
  int64_t created_at = 0;
  bool operator==(const DrainedMessage&) const = default;
};

// Opens DIR/ID/spool.db, creating the folder and the file when missing.
// Refuses an id that fails `validate_id`, so that no database is ever made
// outside DIR.
[[nodiscard]]
Result<sqlite::Db> open_spool(std::string_view id, const path& dir);
// A spool opened by a writer: as `open_spool`, and with what the writers'
// purge needs made sure of (`prepare_purge`). `unsaid` when all of that is
// there but the file's header does not say so yet (a spool made or changed
// since it last said so): the writer's own transaction then dates the
// undated rows (`date_undated`) and says it (`say_layout_whole`), so that
// later opens skip all of it, and no other lock is waited for.
struct WriterSpool {
  sqlite::Db db;
  bool unsaid = false;
};
[[nodiscard]]
// `lock_wait`, when given, bounds every wait for the write lock from the
// start, that of the purge's layout too.
Result<WriterSpool> open_spool_for_insert(
    std::string_view id, const path& dir,
    std::optional<std::chrono::milliseconds> lock_wait = std::nullopt);
// Writes the header's word that the layout is whole, as of the schema as it
// is now; inside a write transaction, it is kept or rolled back with it.
[[nodiscard]]
Result<> say_layout_whole(sqlite::Db& db);

[[nodiscard]]
Result<> spool_message(std::string_view target, std::string_view from_id,
                               std::string_view body, const path& dir);
// As `spool_message`, for a writer someone waits on (a listener spooling a
// frame whose sender waits for its receipt): SQLite's write lock is waited
// for `lock_wait` only, once, and Busy then, with nothing spooled.
[[nodiscard]]
Result<> spool_message(std::string_view target, std::string_view from_id, std::string_view body,
                       const path& dir, std::chrono::milliseconds lock_wait);
// As `spool_message`, flagged deferred: the non-deferred drains skip it.
// With a `lock_wait`, as the `spool_message` that takes one.
[[nodiscard]]
Result<> spool_message_deferred(std::string_view target, std::string_view from_id,
                                std::string_view body, const path& dir,
                                std::optional<std::chrono::milliseconds> lock_wait = std::nullopt);

// A row marked delivered from the start, for a reader that shows a message
// only in part and names the row from which it can be read whole; its id.
// Writes no `.has-messages`: nothing waits.
// `lock_wait`: how long SQLite's write lock is waited for (the spool's busy
// wait when none) before Busy, nothing kept.
[[nodiscard]]
Result<int64_t> keep_delivered(std::string_view target, std::string_view from_id,
                               std::string_view body, const path& dir,
                               std::optional<std::chrono::milliseconds> lock_wait = std::nullopt);

[[nodiscard]]
Result<int64_t> pending_count(std::string_view id, const path& dir);
// Whether the spool file `spool_file` may hold rows not yet delivered, read
// without creating anything: false only for a missing file, one without the
// messages table, or one with no undelivered row. A spool that cannot be
// read counts as holding some, so that nobody deletes it.
bool may_hold_pending(const path& spool_file);
// Why the spool file `spool_file` cannot be read whole (a truncated or
// otherwise damaged file, or one without the messages table), or nothing
// when it can. Read-only: creates nothing.
[[nodiscard]]
std::optional<std::string> spool_damage(const path& spool_file);

// The drain text of the oldest pending row (deferred included), marked.
[[nodiscard]]
Result<std::optional<std::string>> drain_one(std::string_view id, const path& dir);
// Marks the row `row_id` pending again, for a reader that took it and could
// not pass it on.
[[nodiscard]]
Result<> give_back(std::string_view id, int64_t row_id, const path& dir);
// The same for several rows, all or none.
[[nodiscard]]
Result<> give_back(std::string_view id, std::span<const int64_t> row_ids,
                           const path& dir);
// How many drainers may hold rows in hand at once, each in a drain slot of
// its own: slot K's rows hold `delivered` 2 + K, and its holder the flock of
// `slot_lock_file(perch folder, K)` until they are marked or given back.
inline constexpr int DRAIN_SLOTS = 8;
// DIR/ID/spool.db.lock for slot 0 (the one older versions of the tool know),
// spool.db.lockK for slot K.
path slot_lock_file(const path& perch_dir, int slot);

// Rows a drainer holds in hand while it passes them on, and their slot. A
// holder that ends without marking them (killed, or its mark failed) lets
// its slot go, and the next drainer of any slot puts them back to pending
// before it takes anything: passed on twice at worst, never lost.
class Held {
 public:
  Held(std::string id, path dir, std::vector<SpoolRow> rows, int slot, file::FileLock lock)
      : id_(std::move(id)), dir_(std::move(dir)), rows_(std::move(rows)), slot_(slot),
        lock_(std::move(lock)) {}
  const std::vector<SpoolRow>& rows() const { return rows_; }
  std::vector<int64_t> ids() const;
  // Marks them delivered, waiting `lock_wait` (the spool's busy wait when
  // none) for the write lock; on failure they stay in hand.
  [[nodiscard]]
  Result<> mark(std::optional<std::chrono::milliseconds> lock_wait = std::nullopt);
  // Makes them pending again; on failure they stay in hand.
  [[nodiscard]]
  Result<> give_back();

 private:
  std::string id_;
  path dir_;
  std::vector<SpoolRow> rows_;
  int slot_ = 0;
  std::optional<file::FileLock> lock_;
};

// Rows a reader passed on whose mark could not be written (the spool's
// write lock held past the busy wait, or a full disk). They stay in hand,
// and the slot with them, so that no other drainer passes them on again;
// `settle` tries the mark again. Dropped unsettled, the slot goes and the
// next drainer passes them on again: twice, never lost.
class Unmarked {
 public:
  Unmarked(Held held, Error error) : held_(std::move(held)), error_(std::move(error)) {}
  // Marks the rows delivered, waiting `lock_wait` as `Held::mark` does; on
  // failure they stay as they were.
  [[nodiscard]]
  Result<> settle(std::optional<std::chrono::milliseconds> lock_wait = std::nullopt);
  // Why the last try failed.
  const Error& error() const { return error_; }

 private:
  Held held_;
  Error error_;
};

// What `pass_oldest` and `pass_leading` passed on: how many rows, and those
// rows again when their mark failed.
struct Passed {
  size_t rows = 0;
  std::optional<Unmarked> unmarked;
};

// The oldest pending row (deferred ones too when `with_deferred`), put in
// hand and handed to `pass_on`, then marked delivered when it answers true
// or made pending again when it answers false. Only the drain turn is held
// meanwhile, never SQLite's write lock: however long `pass_on` takes, no
// sender waits for it, and no drainer of any version takes the row. A
// reader killed while passing the row on leaves it in hand, for the next
// drainer: passed on twice at worst, never lost. Busy (`every_slot_held`)
// when every drain slot is held. `lock_wait`: how long each of its steps (the take, the mark) waits
// for SQLite's write lock, the spool's busy wait when none: a reader that
// serves others meanwhile (a listener, whose senders wait for receipts)
// bounds it.
[[nodiscard]]
Result<Passed> pass_oldest(std::string_view id, const path& dir, bool with_deferred,
                           const std::function<bool(const SpoolRow&)>& pass_on,
                           std::optional<std::chrono::milliseconds> lock_wait = std::nullopt);
// As `pass_oldest` for several rows at once: the oldest pending rows, each
// offered to `fits` in turn until it answers false (that one and the rest
// stay pending), handed together to `pass_on` and all marked only when it
// answers true.
[[nodiscard]]
Result<Passed> pass_leading(std::string_view id, const path& dir, bool with_deferred,
                            const std::function<bool(const SpoolRow&)>& fits,
                            const std::function<bool(std::span<const SpoolRow>)>& pass_on,
                            std::optional<std::chrono::milliseconds> lock_wait = std::nullopt);
// Every pending row that is not deferred, oldest first, all marked.
[[nodiscard]]
Result<std::vector<DrainedMessage>> drain_non_deferred_with_metadata(
    std::string_view id, const path& dir);

// How much of the oldest pending rows a capped reader reads: at most `rows`
// rows, each body to at most `body_chars` characters, so a long queue costs
// only what the reader can show. A row whose body was cut is never taken,
// but for the oldest: a reader that shows it cut may take it, and the queue
// moves on.
struct ReadWindow {
  size_t rows = 0;
  size_t body_chars = 0;
};
// The pending rows of `window`, oldest first (deferred included), handed
// to `choose`, which answers how many of the oldest to take; just those are
// put in hand, in the same transaction as the select, and returned held,
// for a reader that can use only part of what is pending and marks them
// once it has passed them on (the hooks' size-capped block, once written):
// none when every drain slot is held. `lock_wait`: how long to wait for
// SQLite's write lock before giving up with Busy, taking nothing.
[[nodiscard]]
Result<std::optional<Held>> hold_leading(
    std::string_view id, const path& dir, ReadWindow window,
    const std::function<size_t(const std::vector<SpoolRow>&)>& choose,
    std::chrono::milliseconds lock_wait);
// Whether rows may have been left in hand by a drainer that is gone, told
// without opening the spool: for a reader that skips a spool whose
// `.has-messages` marker is gone (an older version's drain takes it and
// does not set it again).
bool left_in_hand(std::string_view id, const path& dir);

// Row `row_id` of the spool of `id`, delivered or not; none when the spool
// holds no such row or does not exist. Creates nothing.
[[nodiscard]]
Result<std::optional<SpoolRow>> read_row(std::string_view id, const path& dir,
                                                 int64_t row_id);
// Whether row `row_id` of the spool of `id` was spooled once and is gone
// since: purged a week after its delivery, or expired. Creates nothing.
[[nodiscard]]
Result<bool> row_purged(std::string_view id, const path& dir, int64_t row_id);

// Every pending row, oldest first; marks nothing.
[[nodiscard]]
Result<std::vector<SpoolRow>> peek_all(std::string_view id, const path& dir);
// Marks the listed rows delivered, all or none. An empty list touches
// nothing, not even the folder.
[[nodiscard]]
Result<> mark_delivered(std::string_view id, std::span<const int64_t> row_ids,
                                const path& dir);

// Tells a poll cheaply whether its spool may hold anything new: it holds one
// connection to DIR/ID/spool.db and reads SQLite's data version, which moves
// whenever another connection commits (an insert, an alarm's firing, a
// drain). The caller drains only after a change, so an idle poll does not
// open the spool on every pass.
//   auto w = Watch::open(id, dir);  ...  if (!w || w->changed()) drain();
class Watch {
 public:
  [[nodiscard]]
  static Result<Watch> open(std::string_view id, const path& dir);
  // True at the first call, after any commit by another connection since
  // the last call, and whenever the version cannot be read.
  bool changed();

 private:
  Watch() = default;
  sqlite::Db db_;
  sqlite::Stmt version_;
  std::optional<int64_t> seen_;
};

// Deletes the expired rows as of `now`.
[[nodiscard]]
Result<> purge_expired(sqlite::Db& db, int64_t now);

// How long a delivered row is kept: a reader shown a message only in part
// reads it whole from its row (`read_row`), also in a session resumed days
// later.
inline constexpr int64_t DELIVERED_KEPT_SECS = 7 * 24 * 3600;
// `delivered_at` of a row pending, and of a row in hand, whose `delivered`
// (2 + K) takes one byte more than 0 or 1: as wide as a date (4 bytes until
// 2038; after that a mark costs a rewrite again, never a wrong answer), and
// one byte narrower. Negative, they read as no delivery recorded, to this
// version and to older ones.
inline constexpr int64_t PENDING_FILLER = -(int64_t{1} << 31);
inline constexpr int64_t IN_HAND_FILLER = -(int64_t{1} << 23);

// What the writers' purge needs of a spool, made sure of by each writer
// whose open finds the layout unsaid: the index on `delivered`, one of the
// rows that can expire and one of the delivered rows by age, the column
// `delivered_at`, and the trigger that dates an older version's mark. On a
// spool that has them it changes nothing and takes no lock. True when all
// of them are there.
bool prepare_purge(sqlite::Db& db);
// Dates `now` every delivered row whose delivery was not recorded (marked
// before the column existed, or while the trigger was missing), once, by
// the writer that says the layout whole: its week starts no earlier than
// the upgrade, so that a row a block named a minute ago is still there to
// be read whole.
[[nodiscard]]
Result<> date_undated(sqlite::Db& db, int64_t now);
// One short step of the writers' purge, in an insert's write transaction:
// up to 32 rows delivered (or, when that was not recorded, spooled) more
// than DELIVERED_KEPT_SECS before `now` are deleted. A step that fails is
// left to the next insert.
void purge_delivered(sqlite::Db& db, int64_t now);

// The text a drain hands out: the body alone for an empty sender, else
// "__REPLY_TO__:" + sender + "\n" + body (no final line feed).
std::string drain_text(std::string_view from_id, std::string_view body);

// Writes the empty `.has-messages` marker into DIR/`target`; errors (such as
// a missing folder) are ignored.
void touch_has_messages(std::string_view target, const path& dir);
// Takes the `.has-messages` marker of DIR/`target` away: true for the one
// caller that removed it, who is then the one to drain; false when it was
// already gone (another took it, or nothing was spooled since).
[[nodiscard]]
bool claim_has_messages(std::string_view target, const path& dir);

}  // namespace common::spool
