#include <set>

#include "common/spool.h"
#include "common/types.h"
#include "common/utf8.h"
#include "common/vellary.h"
#include "common/vellary/snapshot.h"

namespace common::vellary {
namespace fs = std::filesystem;

bool is_real_folder(const path& p) {
  std::error_code ec;
  return fs::is_directory(fs::symlink_status(p, ec));
}

namespace {

thread_local std::optional<uint64_t> grace_override;

// Lists a folder in the file system's order; an unlistable folder lists as empty.
template <typename F>
void for_each_entry(const path& dir, F&& visit) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  while (!ec && it != end) {
    visit(*it);
    it.increment(ec);
  }
}

// The same for a listed entry, from the type the listing gave when it gave one.
bool is_dir(const fs::directory_entry& entry) {
  std::error_code ec;
  return !entry.is_symlink(ec) && !ec && entry.is_directory(ec);
}

void read_perch_into(const fs::directory_entry& entry, std::vector<PerchEntry>& out) {
  if (!is_dir(entry)) return;
  std::string name = entry.path().filename().string();
  if (!utf8::is_valid(name)) return;
  auto info = types::read_info_at(entry.path());
  if (!info) return;
  out.push_back(PerchEntry{std::move(name), std::move(*info), entry.path()});
}

bool is_nested(const path& dir) { return dir.parent_path().filename() == "nested"; }

}  // namespace

std::vector<PerchEntry> enumerate_perches() {
  if (const auto* listed = snapshot::held_listing()) return *listed;
  std::vector<PerchEntry> entries;
  for_each_entry(vellary_dir(), [&](const fs::directory_entry& entry) {
    if (!is_dir(entry)) return;
    read_perch_into(entry, entries);
    path nested = entry.path() / "nested";
    if (is_real_folder(nested)) {
      for_each_entry(nested, [&](const fs::directory_entry& sub) { read_perch_into(sub, entries); });
    }
  });
  entries = dedupe_nested_wins(std::move(entries));
  snapshot::hold_listing(entries);
  return entries;
}

std::vector<PerchEntry> dedupe_nested_wins(std::vector<PerchEntry> entries) {
  std::set<std::string> nested_ids;
  for (const auto& e : entries) {
    if (is_nested(e.dir)) nested_ids.insert(e.id);
  }
  std::vector<PerchEntry> out;
  for (auto& e : entries) {
    if (is_nested(e.dir) || !nested_ids.contains(e.id)) out.push_back(std::move(e));
  }
  return out;
}

namespace {

bool has_ready(const path& perch_folder) { return snapshot::has_ready(perch_folder, is_ready_at); }

bool pid_alive_or_text(const types::InfoJson& info) {
  if (auto pid = info.pid.as_number()) return snapshot::pid_alive(*pid);
  // "BUSY": nobody listens, so only the session that holds the perch can
  // still say it is up.
  return !recorded_session_ended(info);
}

// The record as the snapshot's listing holds it, else as read now.
std::optional<types::InfoJson> listed_record(const path& perch_folder) {
  if (const auto* entry = snapshot::held_entry(perch_folder)) return entry->info;
  return types::read_info_at(perch_folder);
}

}  // namespace

bool is_ready_at(const path& perch_folder) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(ready_file_at(perch_folder), ec));
}

bool is_ready(std::string_view id) { return is_ready_at(perch_dir(id)); }

bool has_ready_marker(const path& perch_folder) { return has_ready(perch_folder); }

bool recorded_session_ended(const types::InfoJson& info) {
  if (!info.parent_pid) return false;
  // Pid 1 names no session: the process that recorded it had already lost
  // its parent, and init never ends.
  return *info.parent_pid <= 1 || !types::is_process_alive(*info.parent_pid);
}

bool is_perch_online_at(const path& perch_folder) {
  if (!has_ready(perch_folder)) return false;
  auto info = listed_record(perch_folder);
  return info && pid_alive_or_text(*info);
}

bool is_perch_online_at(const path& perch_folder, const types::InfoJson& info) {
  return has_ready(perch_folder) && pid_alive_or_text(info);
}

bool is_perch_online(std::string_view id) { return is_perch_online_at(perch_dir(id)); }

bool is_worker_perch(std::string_view id) {
  auto at = id.rfind("-w");
  if (at == std::string_view::npos || at == 0) return false;
  auto rest = id.substr(at + 2);
  if (rest.empty()) return false;
  for (char c : rest) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

namespace {

std::optional<std::string> nested_name(const path& p) {
  if (!p.has_parent_path() || p.parent_path().filename() != "nested") return std::nullopt;
  std::string name = p.filename().string();
  if (name.empty() || !utf8::is_valid(name)) return std::nullopt;
  return name;
}

}  // namespace

bool is_worker_perch_path(const path& perch_folder) {
  auto name = nested_name(perch_folder);
  return name && is_worker_perch(*name);
}

bool is_psyche_perch_path(const path& perch_folder) {
  auto name = nested_name(perch_folder);
  return name && name->ends_with("-psyche");
}

uint64_t remove_grace_secs() { return grace_override.value_or(30); }
void set_remove_grace_override(std::optional<uint64_t> secs) { grace_override = secs; }

bool safe_to_remove(const path& perch_folder) {
  std::error_code ec;
  if (fs::exists(fs::symlink_status(info_file_at(perch_folder), ec))) return true;
  uint64_t grace = remove_grace_secs();
  auto mtime = fs::last_write_time(perch_folder, ec);
  if (ec) return true;
  auto now = fs::file_time_type::clock::now();
  if (mtime > now) return true;
  auto age = std::chrono::duration_cast<std::chrono::seconds>(now - mtime).count();
  return static_cast<uint64_t>(age) >= grace;
}

namespace {

// A flat legacy worker folder may still hold the spool of a nested worker of
// the same id, or be shadowed by an online nested counterpart: keep it then.
bool flat_worker_still_needed(std::string_view agent_id, const path& flat) {
  path nested = perch_dir(agent_id) / "nested" / flat.filename();
  if (is_real_folder(nested) && is_perch_online_at(nested)) return true;
  return spool::may_hold_pending(flat / spool::SPOOL_FILE);
}

bool remove_folder(const path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
  return !ec;
}

}  // namespace

size_t sweep_own_orphaned_workers(std::string_view agent_id) {
  std::string prefix = std::string(agent_id) + "-w";
  size_t removed = 0;
  for_each_entry(perch_dir(agent_id) / "nested", [&](const fs::directory_entry& e) {
    const path& p = e.path();
    if (!is_real_folder(p) || !is_worker_perch_path(p)) return;
    std::string name = p.filename().string();
    if (!utf8::is_valid(name) || !name.starts_with(prefix)) return;
    if (is_perch_online_at(p) || !safe_to_remove(p)) return;
    if (remove_folder(p)) ++removed;
  });
  for_each_entry(vellary_dir(), [&](const fs::directory_entry& e) {
    const path& p = e.path();
    if (!is_real_folder(p)) return;
    std::string name = p.filename().string();
    if (!utf8::is_valid(name) || !name.starts_with(prefix) || !is_worker_perch(name)) return;
    if (is_perch_online(name) || !safe_to_remove(p)) return;
    if (flat_worker_still_needed(agent_id, p)) return;
    if (remove_folder(p)) ++removed;
  });
  return removed;
}

std::error_code soft_stop_perch(const path& perch_folder) {
  std::error_code first;
  auto keep_first = [&](const std::error_code& ec) {
    if (ec && !first) first = ec;
  };
  for (const char* marker : {"ready", "poison", ".idle-ready", ".has-messages"}) {
    std::error_code ec;
    fs::remove(perch_folder / marker, ec);
    keep_first(ec);
  }
  if (!is_real_folder(inbox_dir_at(perch_folder))) return first;
  for_each_entry(inbox_dir_at(perch_folder), [&](const fs::directory_entry& e) {
    std::string name = e.path().filename().string();
    auto dot = name.rfind('.');
    if (dot != std::string::npos && name.compare(dot + 1, std::string::npos, "msg") == 0) {
      std::error_code rm;
      fs::remove(e.path(), rm);
      keep_first(rm);
    }
  });
  return first;
}

}  // namespace common::vellary
