// Sessions known to have no perch. Most Claude Code sessions never bring a
// perch up, and without this every one of their hooks would read every perch
// record in the store to learn so again. The answer is kept in the session
// cache beside a stamp of everything that search reads; it stands only
// while a fresh stamp is the same.

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "common/file.h"
#include "common/hook_output.h"
#include "common/json.h"
#include "common/vellary.h"

namespace common::hook_output {
namespace {

// A file changed within this long before a stamp was taken may change again
// without its times moving (they advance in clock ticks, on some file systems
// in whole seconds): a stamp that saw one is never kept.
constexpr int64_t SETTLE_NS = 2'000'000'000;

constexpr const char* NO_PERCH_KEY = "no_perch";
constexpr const char* PARENT_KEY = "parent";

struct Stamper {
  uint64_t hash = 1469598103934665603ull;  // FNV-1a
  int64_t newest_ns = 0;

  void add(const void* data, size_t n) {
    const auto* p = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < n; ++i) hash = (hash ^ p[i]) * 1099511628211ull;
  }
  void add(std::string_view s) { add(s.data(), s.size() + 1); }  // with its end
  void add_int(int64_t v) { add(&v, sizeof v); }
  void add_time(const timespec& t) {
    int64_t ns = int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
    add_int(ns);
    newest_ns = std::max(newest_ns, ns);
  }

  // A perch folder as the search sees it: its name, its record file (which
  // it reads through a link, like the search) and whether `ready` exists.
  void add_perch(const std::string& folder, std::string_view name) {
    add(name);
    struct stat st {};
    if (::stat((folder + "/info.json").c_str(), &st) == 0) {
      add_int(static_cast<int64_t>(st.st_dev));
      add_int(static_cast<int64_t>(st.st_ino));
      add_int(static_cast<int64_t>(st.st_size));
      add_time(st.st_mtim);
      add_time(st.st_ctim);
    } else {
      add_int(-1);
    }
    add_int(::lstat((folder + "/ready").c_str(), &st) == 0 ? 1 : 0);
  }

  // The real folders directly in `dir` (never a link to one), by name.
  static std::vector<std::string> folders(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return names;
    while (const dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      bool is_dir = e->d_type == DT_DIR;
      if (e->d_type == DT_UNKNOWN) {
        struct stat st {};
        is_dir = ::lstat((dir + "/" + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
      }
      if (is_dir) names.push_back(std::move(name));
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    return names;
  }
};

std::string hex(uint64_t v) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
  return buf;
}

json::Json parent_json(std::optional<uint32_t> parent) {
  return parent ? json::Json(*parent) : json::Json(nullptr);
}

}  // namespace

PerchStoreStamp perch_store_stamp() {
  auto start = std::chrono::system_clock::now().time_since_epoch();
  int64_t start_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(start).count();
  std::string root = vellary::vellary_dir().string();
  Stamper s;
  for (const auto& name : Stamper::folders(root)) {
    std::string folder = root + "/" + name;
    s.add_perch(folder, name);
    std::string nested = folder + "/nested";
    struct stat st {};
    if (::lstat(nested.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    s.add("nested");
    for (const auto& sub : Stamper::folders(nested)) s.add_perch(nested + "/" + sub, sub);
    s.add("");
  }
  return {hex(s.hash), s.newest_ns < start_ns - SETTLE_NS};
}

bool known_without_perch(std::string_view session_id, std::optional<uint32_t> parent,
                         const PerchStoreStamp& stamp) {
  auto text = file::read_to_string(session_cache_path());
  if (!text) return false;
  auto cache = json::parse_strict(*text);
  if (!cache || !cache->is_object()) return false;
  auto it = cache->find(std::string(session_id));
  if (it == cache->end() || !it->is_object()) return false;
  auto held = it->find(NO_PERCH_KEY);
  auto held_parent = it->find(PARENT_KEY);
  return held != it->end() && *held == stamp.hash && held_parent != it->end() &&
         *held_parent == parent_json(parent);
}

void remember_without_perch(std::string_view session_id, std::optional<uint32_t> parent,
                            const PerchStoreStamp& stamp) {
  if (!stamp.settled) return;
  json::Json entry = json::Json::object();
  entry[NO_PERCH_KEY] = stamp.hash;
  entry[PARENT_KEY] = parent_json(parent);
  write_session_cache_entry(session_id, std::move(entry));
}

}  // namespace common::hook_output
