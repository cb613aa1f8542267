// Migration of the flat layout: ID.log, ID.md and ID-memformat.xml lying
// directly in the tracked root move into agents/ID as daemon.log,
// live_context.md and memformat.xml, with a tracked record, in one commit
// per agent.
//
// The tracked root is also the working folder of every psyche run, so files
// of those names appear there that belong to no agent (CLAUDE.md, notes.md).
// An id is adopted only when something else knows the agent: a perch
// record, its a-ID branch, or an ID.log. A file already in the worktree is
// never replaced: its context may be newer than the flat copy.

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <atomic>
#include <ctime>
#include <cstdio>
#include <mutex>
#include <set>

#include "common/utf8.h"
#include "common/json.h"
#include "common/machine.h"
#include "common/time.h"
#include "common/tracked.h"
#include "common/types.h"
#include "common/vellary/home.h"
#include "common/vellary/paths.h"
#include "common/file.h"

namespace common::tracked {
namespace {

using std::filesystem::path;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto MIGRATE_COMMIT_LIMIT = 2000ms;

struct LegacyFile {
  std::string_view suffix;  // after the id in the tracked root
  std::string_view target;  // name in the worktree
};
// In the order they are handled; the suffixes are stripped in this order too.
constexpr LegacyFile LEGACY[] = {
    {".log", "daemon.log"}, {".md", "live_context.md"}, {"-memformat.xml", "memformat.xml"}};
constexpr std::string_view STRIP_ORDER[] = {"-memformat.xml", ".log", ".md"};

thread_local bool migrating = false;

struct ReentryGuard {
  ReentryGuard() { migrating = true; }
  ~ReentryGuard() { migrating = false; }
};

void warn(const std::string& line) { std::fputs(("WARNING: " + line + "\n").c_str(), stderr); }

// Each conflicting leftover is reported once per process: the migration runs
// on every worktree request.
void warn_conflict_once(const path& legacy, const path& target) {
  static std::mutex mu;
  static std::set<std::string> warned;
  std::lock_guard lock(mu);
  if (!warned.insert(legacy.string()).second) return;
  warn("legacy file " + legacy.string() + " differs from " + target.string() +
       "; kept both (the worktree file is not replaced)");
}

std::optional<std::string> id_of(std::string_view name) {
  for (auto suffix : STRIP_ORDER) {
    if (name.size() > suffix.size() && name.ends_with(suffix)) {
      return std::string(name.substr(0, name.size() - suffix.size()));
    }
  }
  return std::nullopt;
}

bool known_agent(const path& root, const std::string& id) {
  std::error_code ec;
  if (fs::exists(root / (id + ".log"), ec)) return true;
  if (fs::exists(vellary::info_file(id), ec)) return true;
  return seed_has_ref(vellary::seed_path(), "refs/heads/" + vellary::agent_branch_name(id));
}

std::expected<std::set<std::string>, std::error_code> collect_ids(const path& root) {
  std::set<std::string> ids;
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) return std::unexpected(ec);
  for (const auto& entry : it) {
    std::error_code e;
    auto st = entry.symlink_status(e);
    if (e || !(fs::is_regular_file(st) || fs::is_symlink(st))) continue;
    std::string name = entry.path().filename().string();
    if (!utf8::is_valid(name)) continue;
    auto id = id_of(name);
    if (!id || *id == "seed" || *id == "agents" || *id == "projects") continue;
    if (!validate_id_chars(*id)) continue;
    ids.insert(*id);
  }
  // Only now ask about each id: the common case is an empty set.
  std::erase_if(ids, [&](const std::string& id) { return !known_agent(root, id); });
  return ids;
}

bool same_bytes(const path& a, const path& b) {
  auto x = file::read_to_string(a);
  auto y = file::read_to_string(b);
  return x && y && *x == *y;
}

void remove_legacy(const path& legacy, const path& target) {
  std::error_code ec;
  if (!fs::remove(legacy, ec) && ec) {
    warn("copied " + legacy.string() + " to " + target.string() +
         " but could not remove legacy: " + ec.message());
  }
}

// Moves `legacy` to `target` unless a file is there already. True when the
// worktree got new content to commit.
bool move_into_worktree(const path& legacy, const path& target) {
  if (::renameat2(AT_FDCWD, legacy.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
    return true;
  }
  int err = errno;
  std::error_code ec;
  if (err == EEXIST || fs::exists(fs::symlink_status(target, ec))) {
    // A copy that could not be removed last time, or context that moved on.
    if (same_bytes(legacy, target)) {
      remove_legacy(legacy, target);
    } else {
      warn_conflict_once(legacy, target);
    }
    return false;
  }
  // The rename is refused (another file system, say): copy, never over a file.
  if (!fs::copy_file(legacy, target, fs::copy_options::none, ec)) {
    warn("cannot migrate " + legacy.string() + ": rename failed and copy failed (" +
         ec.message() + ")");
    return false;
  }
  remove_legacy(legacy, target);
  return true;
}

std::string iso_utc(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::string started_time(const path& record) {
  struct stat st {};
  if (::stat(record.c_str(), &st) != 0) return time::now_iso_utc();
  return iso_utc(st.st_mtime);
}

std::vector<types::ProjectHistoryEntry> converted_history(const path& record,
                                                          const std::string& started) {
  std::vector<types::ProjectHistoryEntry> out;
  auto text = file::read_to_string(record);
  if (!text) return out;
  auto parsed = json::parse_lenient(*text);
  if (!parsed || !parsed->is_object() || !parsed->contains("project_history")) return out;
  const auto& list = (*parsed)["project_history"];
  if (!list.is_array()) return out;
  for (const auto& item : list) {
    if (item.is_string()) {
      out.push_back({item.get<std::string>(), "", started, started});
    } else if (auto entry = types::project_entry_from_json(item)) {
      out.push_back(std::move(*entry));
    }
  }
  return out;
}

// One agent: its flat files into the worktree, then a commit. True when the
// commit landed.
bool migrate_one(const path& root, const std::string& id, bool orphan_recovery) {
  std::vector<std::pair<path, std::string_view>> candidates;
  for (const auto& f : LEGACY) {
    path legacy = root / (id + std::string(f.suffix));
    std::error_code ec;
    if (!fs::exists(legacy, ec)) continue;
    auto st = fs::symlink_status(legacy, ec);
    if (ec) {
      warn("cannot stat legacy file " + legacy.string() + ": " + ec.message());
    } else if (fs::is_symlink(st)) {
      warn("skipping symlinked legacy file " + legacy.string());
    } else if (fs::is_regular_file(st)) {
      candidates.emplace_back(legacy, f.target);
    } else {
      warn("skipping non-regular legacy file " + legacy.string());
    }
  }
  if (candidates.empty()) return false;

  auto wt = ensure_agent_worktree(id);
  if (!wt) {
    warn("cannot create worktree for " + id + ": " + wt.error().display() +
         " (skipping migration for this agent)");
    return false;
  }
  std::vector<std::string> recorded;
  for (const auto& [legacy, name] : candidates) {
    if (move_into_worktree(legacy, *wt / name)) recorded.emplace_back(name);
  }
  if (recorded.empty()) return false;
  std::error_code ec;
  if (migrate_legacy_synth(id) || fs::exists(vellary::tracked_agent_info_path(id), ec)) {
    recorded.emplace_back("info.json");
  }
  std::string subject = "migrate: " + id + " \xE2\x80\x94 import legacy flat layout";
  if (orphan_recovery) subject += " (orphan recovery)";
  auto done = commit_agent_payload_with_timeout(id, recorded, subject, MIGRATE_COMMIT_LIMIT);
  if (!done) {
    warn("migration commit failed for " + id + ": " + done.error().display() +
         " (files moved on disk but not committed)");
    return false;
  }
  return true;
}

}  // namespace

std::filesystem::path migrate_lock_path() { return tracked_locks_dir() / "migrate.lock"; }

std::expected<size_t, TrackedError> migrate_legacy(bool orphan_recovery) {
  if (migrating) return 0;
  ReentryGuard guard;
  path root = vellary::tracked_root();
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return 0;
  auto ids = collect_ids(root);
  if (!ids) return std::unexpected(TrackedError::io_error(ids.error()));
  if (ids->empty()) return 0;
  // Another process migrating now will see to these files.
  auto lock = file::FileLock::acquire(migrate_lock_path(), std::chrono::milliseconds(0));
  if (!lock) return 0;

  size_t count = 0;
  for (const auto& id : *ids) {
    if (migrate_one(root, id, orphan_recovery)) ++count;
  }
  if (count > 0) std::fprintf(stderr, "migrated %zu agents to forked layout\n", count);
  return count;
}

bool migrate_legacy_synth(std::string_view agent_id) {
  path target = vellary::tracked_agent_info_path(agent_id);
  // The lock of the record's bumps: one landing between the check and the
  // write would be overwritten.
  auto lock = file::FileLock::acquire(tracked_agent_lock_path(agent_id), file::RECORD_LOCK_WAIT);
  if (!lock) return false;
  std::error_code ec;
  if (fs::exists(target, ec)) return false;
  path record = vellary::info_file(agent_id);
  std::string started = started_time(record);
  std::string machine = machine::hostname();
  types::TrackedAgentInfo info;
  info.agent_id = std::string(agent_id);
  info.last_started = started;
  info.last_machine_name = machine;
  info.project_history = converted_history(record, started);
  if (!info.project_history.empty()) info.last_project_name = info.project_history.front().name;
  info.machine_history.push_back({machine, started, started});
  return file::atomic_write_string(target, types::to_text(info)).has_value();
}

}  // namespace common::tracked
