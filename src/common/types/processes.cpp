/*
 * Turns Linux's /proc into a table from process id to parent and names, climbs that table to find
 * an ancestor whose name contains "claude", and tells whether one process still runs. The table is
 * gathered while processes come and go, so a process whose stat no longer reads is passed over.
 * The climb works on the table alone, while the liveness check asks the kernel and then reads stat
 * afresh.
 */
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <memory>
#include <set>

#include "common/file.h"
#include "common/types.h"

namespace common::types {
namespace {

std::optional<uint32_t> parse_pid(std::string_view s) {
  // Ten digits is the width of 4294967295, so the length limit keeps the 64-bit sum from
  // overflowing; 4294967296 still has ten and is refused by the range check below.
  if (s.empty() || s.size() > 10) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > 0xFFFFFFFFull) return std::nullopt;
  return static_cast<uint32_t>(v);
}

std::string read_small(const std::string& name) {
  auto text = file::read_to_string(name);
  return text ? *text : std::string();
}

// The state letter and parent id, read after the last ")" of /proc/PID/stat
// (the command name in parentheses may itself hold ")" and blanks).
struct Stat {
  char state = '?';
  uint32_t parent = 0;
};

std::optional<Stat> read_stat(uint32_t pid) {
  std::string stat = read_small("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  // In "42 (a) b) S 7 1", the state is two bytes after the last ")" and the parent id four bytes
  // after it. A text that ends sooner is refused before either is read.
  if (close == std::string::npos || close + 4 > stat.size()) return std::nullopt;
  Stat s;
  s.state = stat[close + 2];
  auto rest = std::string_view(stat).substr(close + 4);
  auto parent = parse_pid(rest.substr(0, rest.find(' ')));
  if (!parent) return std::nullopt;
  s.parent = *parent;
  return s;
}

struct CloseDir {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

}  // namespace

ProcessTable process_table() {
  ProcessTable table;
  std::unique_ptr<DIR, CloseDir> dir(::opendir("/proc"));
  if (!dir) return table;
  while (dirent* e = ::readdir(dir.get())) {
    auto pid = parse_pid(e->d_name);
    // Entries such as "self" or "meminfo" are not process ids.
    if (!pid) continue;
    auto stat = read_stat(*pid);
    if (!stat) continue;
    ProcessRow row;
    row.parent = stat->parent;
    std::string base = "/proc/" + std::to_string(*pid);
    std::string comm = read_small(base + "/comm");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    row.names.push_back(comm);
    std::string cmdline = read_small(base + "/cmdline");
    // Arguments are separated by NUL, so "/usr/bin/node", NUL, "x.js" yields "node". An empty
    // command line adds no second name.
    std::string argv0 = cmdline.substr(0, cmdline.find('\0'));
    if (auto slash = argv0.rfind('/'); slash != std::string::npos) argv0.erase(0, slash + 1);
    if (!argv0.empty()) row.names.push_back(argv0);
    table.emplace(*pid, std::move(row));
  }
  return table;
}

// Returns the nearest matching ancestor, or else the direct parent of `self`; empty only when
// `self` is not in the table or has parent 0. The name of `self` is never tested.
std::optional<uint32_t> find_claude_ancestor(const ProcessTable& table, uint32_t self) {
  auto names_claude = [](const ProcessRow& row) {
    return std::any_of(row.names.begin(), row.names.end(), [](std::string name) {
      std::transform(name.begin(), name.end(), name.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      return name.find("claude") != std::string::npos;
    });
  };
  std::optional<uint32_t> first_parent;
  std::set<uint32_t> visited;
  uint32_t current = self;
  for (int step = 0; step < 10; ++step) {
    // Ids reused while the table was read could form a loop, which this ends.
    if (!visited.insert(current).second) break;
    auto it = table.find(current);
    if (it == table.end()) break;
    uint32_t parent = it->second.parent;
    if (parent == 0) break;
    if (!first_parent) first_parent = parent;
    if (auto p = table.find(parent); p != table.end() && names_claude(p->second)) return parent;
    current = parent;
  }
  return first_parent;
}

std::optional<uint32_t> get_parent_pid() {
  return find_claude_ancestor(process_table(), static_cast<uint32_t>(::getpid()));
}

bool is_process_alive(uint32_t pid) {
  // A u32 above INT_MAX would become a negative pid_t, which kill() reads as
  // a process group or "every process".
  if (pid == 0 || pid > static_cast<uint32_t>(INT_MAX)) return false;
  if (::kill(static_cast<pid_t>(pid), 0) != 0) return false;
  // A zombie still answers signal 0 until its parent reaps it. When stat does not read, the answer
  // of kill() stands.
  auto stat = read_stat(pid);
  return !(stat && stat->state == 'Z');
}

}  // namespace common::types
