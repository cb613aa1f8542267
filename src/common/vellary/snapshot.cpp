// One listing of the store for a short run that asks the same questions of
// it many times: the records are read once, `ready` markers and owners'
// liveness looked at once each.

#include <map>
#include <string>

#include "common/types.h"
#include "common/vellary.h"
#include "common/vellary/snapshot.h"

namespace common::vellary {
namespace {

struct Held {
  std::optional<std::vector<PerchEntry>> listing;
  std::map<std::string, size_t> by_folder;  // index in `listing`
  std::map<std::string, bool> ready;
  std::map<uint32_t, bool> alive;
};

thread_local std::optional<Held> held;

}  // namespace

ListingSnapshot::ListingSnapshot() {
  if (held) return;
  held.emplace();
  owner_ = true;
}

ListingSnapshot::~ListingSnapshot() {
  if (owner_) held.reset();
}

namespace snapshot {

const std::vector<PerchEntry>* held_listing() {
  return held && held->listing ? &*held->listing : nullptr;
}

void hold_listing(const std::vector<PerchEntry>& entries) {
  if (!held) return;
  held->listing = entries;
  held->by_folder.clear();
  for (size_t i = 0; i < entries.size(); ++i) held->by_folder.emplace(entries[i].dir.string(), i);
}

const PerchEntry* held_entry(const path& perch_folder) {
  if (!held || !held->listing) return nullptr;
  auto it = held->by_folder.find(perch_folder.string());
  return it == held->by_folder.end() ? nullptr : &(*held->listing)[it->second];
}

void record_written(const path& info_path, std::string_view text) {
  if (!held || !held->listing) return;
  auto it = held->by_folder.find(info_path.parent_path().string());
  if (it != held->by_folder.end()) {
    if (auto info = types::parse_info_json(text)) {
      (*held->listing)[it->second].info = std::move(*info);
      return;
    }
  }
  held->listing.reset();
  held->by_folder.clear();
}

void forget() {
  if (held) *held = Held{};
}

bool has_ready(const path& perch_folder, bool (*probe)(const path&)) {
  if (!held) return probe(perch_folder);
  auto [it, fresh] = held->ready.try_emplace(perch_folder.string(), false);
  if (fresh) it->second = probe(perch_folder);
  return it->second;
}

bool pid_alive(uint32_t pid) {
  if (!held) return types::is_process_alive(pid);
  auto [it, fresh] = held->alive.try_emplace(pid, false);
  if (fresh) it->second = types::is_process_alive(pid);
  return it->second;
}

}  // namespace snapshot
}  // namespace common::vellary
