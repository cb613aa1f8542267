// The drain slots' lock files (slots.h): taking a free one, what they say,
// and the rows of the slots whose holders are gone, made pending again.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <string>
#include <string_view>

#include "common/spool/rows.h"
#include "common/spool/slots.h"
#include "common/try.h"

namespace common::spool {
namespace slots {
namespace {

constexpr std::string_view PRINTED = "printed ";
// Far above the most rows one slot takes (a hook block's window).
constexpr size_t RECORD_MAX = 64 * 1024;

constexpr const char* SLOTS_HOLDING = "SELECT DISTINCT delivered FROM messages WHERE delivered >= 2";
constexpr const char* FREE_SLOT = "UPDATE messages SET delivered = 0, delivered_at = ?2 WHERE delivered = ?1";
// A row of a freed slot that its holder printed before it ended.
constexpr const char* MARK_PRINTED =
    "UPDATE messages SET delivered = 1, delivered_at = CAST(strftime('%s', 'now') AS INTEGER) "
    "WHERE id = ?1 AND delivered = ?2";

Error lock_error(const std::error_code& e) {
  return Error{Error::Kind::Io, "spool drain lock: " + e.message()};
}

// Slot `slot` of the spool of `id` if nobody holds it, else none.
Result<std::optional<file::FileLock>> try_take(std::string_view id, const path& dir, int slot) {
  auto lock = file::FileLock::try_regular(slot_lock_file(dir / std::string(id), slot));
  if (lock) return std::move(*lock);
  if (lock.error() == std::errc::timed_out) return std::nullopt;
  return std::unexpected(lock_error(lock.error()));
}

// The lock of a slot whose holder may be gone, taken at once (none while
// another holds it), inside the spool's write transaction: a lock file that
// is no longer a regular file (a link, a FIFO), which no drainer of this
// version can hold, is first replaced by a new one, so that its rows come
// back and the slot serves again. Only one process at a time holds that
// transaction, so no two replace the same file.
Result<std::optional<file::FileLock>> take_left(const path& lock_file) {
  auto lock = file::FileLock::try_regular(lock_file);
  if (lock) return std::move(*lock);
  if (lock.error() == std::errc::timed_out) return std::nullopt;
  // A link, a socket (which no open takes), or another kind of file opened.
  if (lock.error() != std::errc::too_many_symbolic_link_levels &&
      lock.error() != std::errc::no_such_device_or_address &&
      lock.error() != std::errc::invalid_argument) {
    return std::unexpected(lock_error(lock.error()));
  }
  auto replaced = file::FileLock::replace_irregular(lock_file);
  if (replaced) return std::move(*replaced);
  if (replaced.error() == std::errc::timed_out) return std::nullopt;
  return std::unexpected(lock_error(replaced.error()));
}

// Whether `lock_file` says rows may be in its slot: a file that is not
// empty, or anything but a regular file, which only `take_left` can take.
bool says_in_hand_at(const path& lock_file) {
  struct stat st{};
  return ::lstat(lock_file.c_str(), &st) == 0 && (st.st_size > 0 || !S_ISREG(st.st_mode));
}

// The rows the record in the held slot `lock` names as printed.
std::vector<int64_t> printed(const file::FileLock& lock) {
  std::string text(RECORD_MAX, '\0');
  ssize_t n = ::pread(lock.fd(), text.data(), text.size(), 0);
  if (n <= 0) return {};
  text.resize(static_cast<size_t>(n));
  auto end = text.find('\n');
  if (end == std::string::npos || !text.starts_with(PRINTED)) return {};
  std::string_view rest = std::string_view(text).substr(PRINTED.size(), end - PRINTED.size());
  std::vector<int64_t> ids;
  while (!rest.empty()) {
    int64_t id = 0;
    auto [next, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), id);
    if (ec != std::errc{} || id <= 0) return {};
    ids.push_back(id);
    rest.remove_prefix(static_cast<size_t>(next - rest.data()));
    if (rest.empty()) break;
    if (rest.front() != ' ') return {};
    rest.remove_prefix(1);
  }
  return ids;
}

}  // namespace

Result<std::optional<std::pair<int, file::FileLock>>> first_free(std::string_view id,
                                                                 const path& dir) {
  std::optional<Error> failed;
  for (int slot = 0; slot < DRAIN_SLOTS; ++slot) {
    auto lock = try_take(id, dir, slot);
    if (lock && *lock) return std::pair{slot, std::move(**lock)};
    if (!lock) failed = lock.error();
  }
  if (failed) return std::unexpected(std::move(*failed));
  return std::nullopt;
}

// Written before any row is put in hand, cut once none is.
void say_holding(const file::FileLock& lock, bool holding) {
  (void)::ftruncate(lock.fd(), holding ? 1 : 0);
}

bool says_in_hand(const file::FileLock& lock) {
  struct stat st{};
  return ::fstat(lock.fd(), &st) == 0 && st.st_size > 0;
}

void say_printed(const file::FileLock& lock, std::span<const int64_t> ids) {
  if (ids.empty()) return;
  std::string record(PRINTED);
  for (int64_t id : ids) record.append(std::to_string(id)).push_back(' ');
  record.back() = '\n';
  if (record.size() > RECORD_MAX) return;
  // The file holds one byte until now, so a write cut short leaves no line.
  (void)::pwrite(lock.fd(), record.data(), record.size(), 0);
}

Result<std::vector<file::FileLock>> free_left(sqlite::Db& db, std::string_view id, const path& dir,
                                              std::optional<int> mine,
                                              const file::FileLock* mine_lock) {
  std::vector<int64_t> holding;
  {
    TRY_ASSIGN(auto st, db.prepare(SLOTS_HOLDING));
    for (;;) {
      TRY_ASSIGN(auto more, st.step());
      if (!more) break;
      holding.push_back(st.column_int(0));
    }
  }
  std::vector<file::FileLock> freed;
  for (int slot = 0; slot < DRAIN_SLOTS; ++slot) {
    int64_t in_hand = rows::in_hand_value(slot);
    bool has_rows = std::ranges::find(holding, in_hand) != holding.end();
    const file::FileLock* lock_of_slot = mine_lock;
    if (slot != mine) {
      path lock_file = slot_lock_file(dir / std::string(id), slot);
      if (!has_rows && !says_in_hand_at(lock_file)) continue;
      auto lock = take_left(lock_file);
      if (!lock || !*lock) continue;
      freed.push_back(std::move(**lock));
      lock_of_slot = &freed.back();
    }
    if (!has_rows) continue;
    if (lock_of_slot) TRY(rows::run_each(db, MARK_PRINTED, printed(*lock_of_slot), {in_hand}));
    TRY_ASSIGN(auto st, db.prepare(FREE_SLOT));
    TRY(st.bind_all(in_hand, PENDING_FILLER));
    TRY(st.run());
  }
  return freed;
}

}  // namespace slots

path slot_lock_file(const path& perch_dir, int slot) {
  path lock = file::record_lock_path(perch_dir / SPOOL_FILE);
  if (slot > 0) lock += std::to_string(slot);
  return lock;
}

bool left_in_hand(std::string_view id, const path& dir) {
  path perch = dir / std::string(id);
  for (int slot = 0; slot < DRAIN_SLOTS; ++slot) {
    if (!slots::says_in_hand_at(slot_lock_file(perch, slot))) continue;
    // Held, it is its holder's, who is still at work; one that cannot be
    // taken (no longer a regular file) is a drain's to replace.
    if (auto lock = slots::try_take(id, dir, slot); !lock || *lock) return true;
  }
  return false;
}

}  // namespace common::spool
