#include <filesystem>

#include "common/id_validate.h"
#include "common/vellary/enumerate.h"
#include "common/vellary/liveness.h"
#include "common/vellary/paths.h"
#include "common/vellary/perch_life.h"
#include "vell/perches.h"

namespace vell::perches {
namespace id_validate = common::id_validate;
namespace json = common::json;
namespace types = common::types;
namespace vellary = common::vellary;
namespace fs = std::filesystem;
namespace {

using types::PerchState;

bool is_self_state(PerchState s) {
  return s != PerchState::Psyche && s != PerchState::Spine && s != PerchState::Touch;
}

using Listing = std::shared_ptr<const std::vector<vellary::PerchEntry>>;

// The first Self perch of the listing that `matches`, the record's fields
// asked before the `ready` marker: a lookup by session or parent then looks
// at the markers of its own perches only, not at those of every session's.
template <typename Matches>
const vellary::PerchEntry* first_self(const Listing& listing, Matches&& matches) {
  for (const auto& e : *listing) {
    if (!is_self_state(e.info.state) || !matches(e)) continue;
    if (vellary::has_ready_marker(e.dir)) return &e;
  }
  return nullptr;
}

// Whether the session whose Claude Code process is `parent` holds the perch.
// The same id recorded by a session that has ended names another process
// than ours, which was given the id later.
bool held_by(const types::InfoJson& info, uint32_t parent) {
  return info.parent_pid == parent &&
         vellary::recorded_session(info) == common::proc::Presence::Runs;
}

const vellary::PerchEntry* first_with_parent(const Listing& listing,
                                             std::optional<uint32_t> parent) {
  if (!parent) return nullptr;
  return first_self(listing,
                    [&](const vellary::PerchEntry& e) { return held_by(e.info, *parent); });
}

SessionPerch session_perch_in(const Listing& listing, std::optional<uint32_t> parent) {
  SessionPerch out{parent, std::nullopt, {}, {}};
  if (const auto* e = first_with_parent(listing, parent)) {
    out.id = e->info.vell_id;
    out.dir = e->dir;
  }
  return out;
}

// Whether a session start of `parent`'s session tells of the perch.
bool told_at_start(const vellary::PerchEntry& e, std::optional<uint32_t> parent) {
  const auto& info = e.info;
  // Another session's perch is passed over first, before its folder's name
  // or its owner is looked at.
  if (parent && info.parent_pid && !held_by(info, *parent)) return false;
  if (!is_self_state(info.state)) return false;
  if (vellary::is_worker_perch_path(e.dir) || vellary::is_worker_perch(e.id)) return false;
  return vellary::liveness(e.dir, info) == vellary::Liveness::Online;
}

void patch_session_id_at(const fs::path& perch_folder, std::string_view session_id) {
  vellary::edit_record(vellary::info_file_at(perch_folder), [&](json::Json& doc) {
    auto& held = doc["session_id"];
    if (held.is_string() && held.get<std::string>() == session_id) return false;
    held = std::string(session_id);
    return true;
  });
}

bool is_worker(const vellary::PerchEntry& e) {
  return e.info.state == PerchState::Working || vellary::is_worker_perch_path(e.dir);
}

// The cached perch for the session, checked against its record alone: the
// fast path of every hook reads one record and one marker, however many
// perches the store holds. A stale or forged entry never redirects a hook.
std::optional<std::string> cached_perch(std::string_view session_id) {
  auto cached = read_session_cache(session_id);
  if (!cached) return std::nullopt;
  fs::path dir = vellary::perch_dir(*cached);
  if (!vellary::is_ready_at(dir)) return std::nullopt;
  auto info = types::read_info_at(dir);
  if (!info || info->vell_id != *cached || info->session_id != session_id) return std::nullopt;
  if (!is_self_state(info->state) || info->state == PerchState::Working) return std::nullopt;
  return cached;
}

// The perch of the listing whose record holds `session_id`. Workers carry
// the session id of their parent's session: the session's own perch is the
// one that is not a worker.
const vellary::PerchEntry* holder_of(const Listing& listing, std::string_view session_id) {
  return first_self(listing, [&](const vellary::PerchEntry& e) {
    return e.info.session_id == session_id && !is_worker(e);
  });
}

// `find_perch_by_session` past the cache: the records, else the session's own
// perch, which `own_in` gives from the listing.
template <typename OwnIn>
std::optional<std::string> search_session(std::string_view session_id,
                                          std::optional<uint32_t> parent, OwnIn&& own_in) {
  // Stamped before the search, so that a perch brought up during it changes
  // the stamp the next hook takes.
  auto stamp = perch_store_stamp();
  if (known_without_perch(session_id, parent, stamp)) return std::nullopt;
  std::string id;
  fs::path dir;
  {
    auto listing = vellary::list_perches();
    if (const auto* held = holder_of(listing, session_id)) {
      id = held->info.vell_id;
    } else if (SessionPerch own = own_in(listing); own.id) {
      id = *own.id;
      dir = own.dir;
    }
  }
  if (id.empty()) {
    remember_without_perch(session_id, parent, stamp);
    return std::nullopt;
  }
  // Written once the listing is let go, so the snapshot's own is not copied.
  if (!dir.empty()) patch_session_id_at(dir, session_id);
  write_session_cache(session_id, id);
  return id;
}

}  // namespace

std::vector<std::pair<std::string, types::InfoJson>> list_self_perches() {
  std::vector<std::pair<std::string, types::InfoJson>> out;
  auto listing = vellary::list_perches();
  for (const auto& e : *listing) {
    if (vellary::has_ready_marker(e.dir) && is_self_state(e.info.state)) {
      out.emplace_back(e.info.vell_id, e.info);
    }
  }
  return out;
}

SessionPerch find_session_perch() {
  auto parent = vellary::session_parent_pid();
  // Listed even without the process: a session start then tells of every
  // perch.
  auto listing = vellary::list_perches();
  SessionPerch out = session_perch_in(listing, parent);
  for (const auto& e : *listing) {
    if (told_at_start(e, parent)) out.active.push_back({e.id, e.info.state == PerchState::Live});
  }
  return out;
}

std::optional<std::string> find_perch_by_parent_pid() {
  auto parent = vellary::session_parent_pid();
  if (!parent) return std::nullopt;
  return session_perch_in(vellary::list_perches(), parent).id;
}

std::optional<std::string> find_perch_by_session(std::string_view session_id) {
  if (session_id.empty()) return std::nullopt;
  if (auto cached = cached_perch(session_id)) return cached;
  auto parent = vellary::session_parent_pid();
  return search_session(session_id, parent,
                        [&](const Listing& listing) { return session_perch_in(listing, parent); });
}

std::optional<std::string> find_perch_by_session(std::string_view session_id,
                                                 const SessionPerch& own) {
  if (session_id.empty()) return std::nullopt;
  if (auto cached = cached_perch(session_id)) return cached;
  return search_session(session_id, own.parent, [&](const Listing&) { return own; });
}

std::optional<std::string> find_perch_holding_session(std::string_view session_id) {
  if (session_id.empty()) return std::nullopt;
  if (auto cached = cached_perch(session_id)) return cached;
  auto listing = vellary::list_perches();
  if (const auto* held = holder_of(listing, session_id)) return held->info.vell_id;
  return std::nullopt;
}

void patch_session_id(std::string_view perch_id, std::string_view session_id) {
  if (!id_validate::validate_id(perch_id)) return;
  patch_session_id_at(vellary::perch_dir(perch_id), session_id);
}

}  // namespace vell::perches
