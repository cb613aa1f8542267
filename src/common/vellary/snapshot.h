#pragma once

// The state of a `ListingSnapshot` for the store's own readers and writers.

#include <memory>
#include <optional>
#include <vector>

#include "common/proc.h"
#include "common/vellary/enumerate.h"

namespace common::vellary::snapshot {

// The listing held by the thread's snapshot, or nothing (no snapshot, or
// none taken yet). Shared, not copied: a later write gives the snapshot a
// new listing and leaves this one as it was.
std::shared_ptr<const std::vector<PerchEntry>> held_listing();
// The held entry listed from `perch_folder`, or nothing.
const PerchEntry* held_entry(const path& perch_folder);
// Keeps `entries` as the listing when a snapshot is active; the listing
// either way.
std::shared_ptr<const std::vector<PerchEntry>> hold_listing(std::vector<PerchEntry> entries);
// A record written at `info_path` as `text`: the held entry of its folder
// takes it (a folder not listed yet drops the listing).
void record_written(const path& info_path, std::string_view text);
// Everything held is dropped.
void forget();
// `ready` and liveness answers, kept by folder and by recorded process.
bool has_ready(const path& perch_folder, bool (*probe)(const path&));
proc::Presence presence(const proc::RecordedProcess& process);
// The Claude Code process above this one, kept once looked up.
std::optional<uint32_t> session_parent(std::optional<uint32_t> (*look_up)());
// Writes a perch record whole (atomically) as `text`: the held entry of its
// folder takes it and the perch stamp is renewed (`perch_life.cpp`). The one
// write of a record other than a bring-up. False when it could not be written.
bool write_record(const path& info_path, std::string_view text);

}  // namespace common::vellary::snapshot
