#pragma once

// The perches of the store: their listing, and the sweep of a session's
// worker perches. Within a `ListingSnapshot` (`listing_snapshot.h`) the
// store is listed once.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/types.h"

namespace common::vellary {

using std::filesystem::path;

struct PerchEntry {
  std::string id;  // the folder's name
  types::InfoJson info;
  path dir;
};

// Every flat perch with a readable record, each followed by the perches in
// its `nested` folder, in listing order; a perch both flat and nested is
// listed once, as the nested one.
std::vector<PerchEntry> enumerate_perches();
// The same entries, shared rather than copied (within a snapshot, the ones
// it holds, which a later write through the store does not change).
std::shared_ptr<const std::vector<PerchEntry>> list_perches();
// A folder of its own, not a link to one: the only kind the store enters,
// creates in or deletes from, so that nothing it touches lies outside it.
bool is_real_folder(const path& p);
std::vector<PerchEntry> dedupe_nested_wins(std::vector<PerchEntry> entries);

bool is_worker_perch(std::string_view id);
bool is_worker_perch_path(const path& perch_folder);
bool is_psyche_perch_path(const path& perch_folder);
bool safe_to_remove(const path& perch_folder);
uint64_t remove_grace_secs();
void set_remove_grace_override(std::optional<uint64_t> secs);
size_t sweep_own_orphaned_workers(std::string_view agent_id);

}  // namespace common::vellary
