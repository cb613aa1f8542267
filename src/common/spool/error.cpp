// SQLite's failures as the spool's own kinds.

#include "common/spool.h"

namespace common::spool {

namespace {

Error::Kind kind_of(int code) {
  // SQLite's extended codes keep the primary code in their low byte: SQLITE_BUSY_SNAPSHOT, 517,
  // masks to 5, SQLITE_BUSY, and so still counts as Busy.
  switch (code & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return Error::Kind::Busy;
    case SQLITE_FULL:
      return Error::Kind::Full;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
      return Error::Kind::Damaged;
    // Any code not named above ends as Io, SQLITE_READONLY and SQLITE_CANTOPEN among them.
    default:
      return Error::Kind::Io;
  }
}

}  // namespace

Error::Error(const sqlite::Error& e) : kind(kind_of(e.code)), message(e.message) {}

}  // namespace common::spool
