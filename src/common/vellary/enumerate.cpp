#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include "common/fd.h"
#include "common/file.h"
#include "common/proc.h"
#include "common/spool.h"
#include "common/types.h"
#include "common/utf8.h"
#include "common/vellary/enumerate.h"
#include "common/vellary/home.h"
#include "common/vellary/liveness.h"
#include "common/vellary/names.h"
#include "common/vellary/paths.h"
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

bool is_nested(const path& dir) { return dir.parent_path().filename() == "nested"; }

// The store's listing reads every record: each is opened by its name below
// the folder's descriptor, sparing the kernel a walk of the whole path per
// file, and the folders are read with getdents64 directly.
class Lister {
 public:
  explicit Lister(const path& store) : store_(store.native()) {
    if (!store_.ends_with('/')) store_ += '/';
  }

  std::vector<PerchEntry> list() {
    fd::Fd top(::open(store_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!top) return {};
    // Every folder named first, each flat one followed by its nested ones,
    // so that the entries are held once rather than moved at every growth
    // of the list.
    std::vector<std::string> flat;
    for_each_folder(top.get(), [&](std::string_view name) { flat.emplace_back(name); });
    std::vector<Folder> folders;
    folders.reserve(flat.size());
    for (auto& name : flat) {
      // Not entered through a link: a folder of its own only.
      fd::Fd nested(::openat(top.get(), (name + "/nested").c_str(),
                             O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      folders.push_back({name, name, false});
      if (!nested) continue;
      for_each_folder(nested.get(), [&](std::string_view sub) {
        folders.push_back({std::string(sub), name + "/nested/" + std::string(sub), true});
      });
    }
    entries_.reserve(folders.size());
    for (auto& f : folders) read_perch_into(top.get(), f);
    // As `dedupe_nested_wins`, from what the listing knows, in place.
    size_t kept = 0;
    for (size_t i = 0; i < entries_.size(); ++i) {
      if (!nested_[i] && nested_ids_.contains(entries_[i].id)) continue;
      if (kept != i) entries_[kept] = std::move(entries_[i]);
      ++kept;
    }
    entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(kept), entries_.end());
    return std::move(entries_);
  }

 private:
  // `visit` gets the name of each folder (not a link) that `dir` lists.
  template <typename F>
  static void for_each_folder(int dir, F&& visit) {
    alignas(dirent64) char buf[32768];
    for (;;) {
      ssize_t n = ::getdents64(dir, buf, sizeof buf);
      if (n <= 0) return;
      for (ssize_t at = 0; at < n;) {
        const auto* d = reinterpret_cast<const dirent64*>(buf + at);
        at += d->d_reclen;
        std::string_view name = d->d_name;
        if (name == "." || name == "..") continue;
        bool folder = d->d_type == DT_DIR;
        if (d->d_type == DT_UNKNOWN) {
          struct stat st {};
          folder = ::fstatat(dir, d->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
        }
        if (folder) visit(name);
      }
    }
  }

  struct Folder {
    std::string name;
    std::string relative;  // below the store
    bool nested;
  };

  // The perch of `folder`, the store open as `dir`.
  void read_perch_into(int dir, Folder& folder) {
    if (!utf8::is_valid(folder.name)) return;
    std::string record_path = folder.relative + "/" + types::INFO_FILE;
    int raw = -1;
    do {
      // Non-blocking: a FIFO in the record's place must not hang the listing.
      raw = ::openat(dir, record_path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    } while (raw < 0 && errno == EINTR);
    fd::Fd record(raw);
    if (!record) return;
    auto text = file::read_regular_fd(record.get());
    if (!text) return;
    auto info = types::read_info_json(*text);
    if (!info) return;
    if (folder.nested) nested_ids_.insert(folder.name);
    nested_.push_back(folder.nested);
    entries_.push_back(
        PerchEntry{std::move(folder.name), std::move(*info), path(store_ + folder.relative)});
  }

  std::string store_;
  std::vector<PerchEntry> entries_;
  std::vector<bool> nested_;  // by index in `entries_`
  std::set<std::string> nested_ids_;
};

}  // namespace

std::vector<PerchEntry> enumerate_perches() { return *list_perches(); }

std::shared_ptr<const std::vector<PerchEntry>> list_perches() {
  if (auto listed = snapshot::held_listing()) return listed;
  return snapshot::hold_listing(Lister(vellary_dir()).list());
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

std::optional<uint32_t> session_parent_pid() {
  return snapshot::session_parent(proc::get_parent_pid);
}

std::optional<proc::Presence> recorded_session(const types::InfoJson& record) {
  if (record.state == types::PerchState::Spine || record.state == types::PerchState::Touch) {
    return std::nullopt;
  }
  auto parent = types::recorded_parent(record);
  if (!parent) return std::nullopt;
  return snapshot::presence(*parent);
}

namespace {

LivenessSeen owner_liveness_seen(const types::InfoJson& record) {
  using proc::Presence;
  auto session = recorded_session(record);
  if (record.state == types::PerchState::Live && session == Presence::Ended) {
    return {Liveness::SessionEnded};
  }
  if (auto listener = types::recorded_listener(record)) {
    if (snapshot::presence(*listener) == Presence::Runs) return {Liveness::Online, listener->pid};
    return {session == Presence::Runs ? Liveness::ListenerGone : Liveness::SessionEnded};
  }
  // "BUSY": nobody listens, so only the session that holds the perch can
  // still say it is up.
  if (session == Presence::Ended || session == Presence::Untold) return {Liveness::SessionEnded};
  return {Liveness::Online};
}

}  // namespace

Liveness owner_liveness(const types::InfoJson& record) {
  return owner_liveness_seen(record).liveness;
}

Liveness liveness(const path& perch_folder, const types::InfoJson& record) {
  if (!has_ready(perch_folder)) return Liveness::NotReady;
  return owner_liveness(record);
}

LivenessSeen liveness_seen(const path& perch_folder) {
  if (!has_ready(perch_folder)) return {Liveness::NotReady};
  auto record = listed_record(perch_folder);
  if (!record) return {Liveness::Unreadable};
  return owner_liveness_seen(*record);
}

Liveness liveness(const path& perch_folder) { return liveness_seen(perch_folder).liveness; }

bool is_perch_online_at(const path& perch_folder) {
  return liveness(perch_folder) == Liveness::Online;
}

bool is_perch_online_at(const path& perch_folder, const types::InfoJson& info) {
  return liveness(perch_folder, info) == Liveness::Online;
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
  return name && is_psyche_id(*name);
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

}  // namespace common::vellary
