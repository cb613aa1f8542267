// One listing of the store for a short run that asks the same questions of
// it many times: the records are read once, `ready` markers and owners'
// liveness looked at once each. The listing is shared with the callers that
// asked for it; a write copies it only while one of them still holds it.

#include <map>
#include <string>

#include "common/proc.h"
#include "common/types.h"
#include "common/vellary/enumerate.h"
#include "common/vellary/listing_snapshot.h"
#include "common/vellary/snapshot.h"

namespace common::vellary {
namespace {

struct Held {
  std::shared_ptr<std::vector<PerchEntry>> listing;
  std::map<std::string, size_t> by_folder;  // index in `listing`
  std::map<std::string, bool> ready;
  std::map<proc::RecordedProcess, proc::Presence> presence;
  std::optional<std::optional<uint32_t>> session_parent;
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

std::shared_ptr<const std::vector<PerchEntry>> held_listing() {
  if (!held) return nullptr;
  return held->listing;
}

std::shared_ptr<const std::vector<PerchEntry>> hold_listing(std::vector<PerchEntry> entries) {
  auto listing = std::make_shared<std::vector<PerchEntry>>(std::move(entries));
  if (!held) return listing;
  held->listing = listing;
  held->by_folder.clear();
  return listing;
}

namespace {

// The index of the held entry listed from `perch_folder`, the folders
// indexed at the first question (most runs ask none).
std::optional<size_t> held_index(const path& perch_folder) {
  if (held->by_folder.empty()) {
    for (size_t i = 0; i < held->listing->size(); ++i) {
      held->by_folder.emplace((*held->listing)[i].dir.string(), i);
    }
  }
  auto it = held->by_folder.find(perch_folder.string());
  if (it == held->by_folder.end()) return std::nullopt;
  return it->second;
}

}  // namespace

const PerchEntry* held_entry(const path& perch_folder) {
  if (!held || !held->listing) return nullptr;
  auto i = held_index(perch_folder);
  return i ? &(*held->listing)[*i] : nullptr;
}

void record_written(const path& info_path, std::string_view text) {
  if (!held || !held->listing) return;
  if (auto i = held_index(info_path.parent_path())) {
    if (auto info = types::parse_info_json(text)) {
      if (held->listing.use_count() > 1) {
        held->listing = std::make_shared<std::vector<PerchEntry>>(*held->listing);
      }
      (*held->listing)[*i].info = std::move(*info);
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

proc::Presence presence(const proc::RecordedProcess& process) {
  if (!held) return proc::presence(process);
  auto [it, fresh] = held->presence.try_emplace(process, proc::Presence::Ended);
  if (fresh) it->second = proc::presence(process);
  return it->second;
}

std::optional<uint32_t> session_parent(std::optional<uint32_t> (*look_up)()) {
  if (!held) return look_up();
  if (!held->session_parent) held->session_parent = look_up();
  return *held->session_parent;
}

}  // namespace snapshot
}  // namespace common::vellary
