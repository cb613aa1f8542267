#pragma once

// One listing of the store for a short run that asks the same of it many
// times. What it keeps for the store's own readers and writers is in
// `snapshot.h`.

namespace common::vellary {

// Within a snapshot, on its thread, the store is listed once: every
// enumeration gives the first one's entries (with the records this thread
// rewrites through `edit_record`), and each folder's `ready` marker, each
// owner's liveness and the session's Claude Code process are looked at once.
// A perch brought up (`set_up_perch`, `record_perch`, `set_up_perch_at`)
// starts it afresh.
// For one short run that asks the same of the store many times (a session
// start), never for a process that waits on the store.
class ListingSnapshot {
 public:
  ListingSnapshot();
  ~ListingSnapshot();
  ListingSnapshot(const ListingSnapshot&) = delete;
  ListingSnapshot& operator=(const ListingSnapshot&) = delete;

 private:
  bool owner_ = false;
};

}  // namespace common::vellary
