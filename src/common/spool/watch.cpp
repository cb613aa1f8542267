// Whether a spool changed, asked of one held connection: SQLite's data
// version moves whenever another connection commits to the file.

#include "common/spool.h"
#include "common/try.h"

namespace common::spool {

Result<Watch> Watch::open(std::string_view id, const path& dir) {
  TRY_ASSIGN(auto db, open_spool(id, dir));
  TRY_ASSIGN(auto version, db.prepare("PRAGMA data_version"));
  Watch w;
  w.db_ = std::move(db);
  w.version_ = std::move(version);
  return w;
}

bool Watch::changed() {
  auto row = version_.step();
  std::optional<int64_t> now;
  if (row && *row) now = version_.column_int(0);
  (void)version_.reset();
  // A question that fails counts as a change: the drain that follows meets
  // the failure itself and reports it.
  if (!now) return true;
  bool moved = !seen_ || *seen_ != *now;
  seen_ = now;
  return moved;
}

}  // namespace common::spool
