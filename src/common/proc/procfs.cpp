// The process table and what /proc tells of one process: its parent, names,
// words, session and start time.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <memory>
#include <set>

#include "common/fd.h"
#include "common/file.h"
#include "common/proc.h"
#include "common/proc/procfs.h"
#include "common/text.h"

namespace common::proc {
namespace detail {

std::string read_small(const std::string& name) {
  auto f = fd::Fd::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (!f) return {};
  // /proc makes such a file whole for each read and hands out as much of it
  // as there is room for: a read shorter than the room is the end, where a
  // second read to find it would double the reads of every liveness check.
  std::string out;
  size_t room = 1024;
  for (;;) {
    size_t old = out.size();
    ssize_t n = 0;
    out.resize_and_overwrite(old + room, [&](char* p, size_t) {
      n = ::read(f->get(), p + old, room);
      return old + (n > 0 ? static_cast<size_t>(n) : 0);
    });
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {};
    if (static_cast<size_t>(n) < room) return out;
    room = out.size();
  }
}

std::vector<std::string_view> status_words(std::string_view status, std::string_view key) {
  std::vector<std::string_view> words;
  // Every line but the first ("Name:") follows a line end.
  std::string needle = "\n" + std::string(key);
  auto at = status.find(needle);
  if (at == std::string_view::npos) return words;
  auto line = status.substr(at + needle.size());
  line = line.substr(0, line.find('\n'));
  while (!line.empty()) {
    auto start = line.find_first_not_of(" \t");
    if (start == std::string_view::npos) break;
    line.remove_prefix(start);
    auto end = line.find_first_of(" \t");
    words.push_back(line.substr(0, end));
    line.remove_prefix(end == std::string_view::npos ? line.size() : end);
  }
  return words;
}

}  // namespace detail

namespace {

using detail::proc_id;
using detail::read_small;
using detail::Stat;

std::optional<Stat> read_stat(uint32_t pid, std::string* name = nullptr) {
  std::string stat = read_small("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  if (close == std::string::npos || close + 4 > stat.size()) return std::nullopt;
  // The name between the first "(" and the last ")" is the one /proc/PID/comm
  // shows, which may hold either.
  if (name != nullptr) {
    auto open = stat.find('(');
    if (open != std::string::npos && open < close) *name = stat.substr(open + 1, close - open - 1);
  }
  Stat s;
  s.state = stat[close + 2];
  auto rest = std::string_view(stat).substr(close + 4);
  auto parent = proc_id(rest.substr(0, rest.find(' ')));
  if (!parent) return std::nullopt;
  s.parent = *parent;
  constexpr int START_FIELD = 19;  // counted from the state, which is 0
  size_t at = 0;
  for (int field = 1; field < START_FIELD && at != std::string_view::npos; ++field) {
    at = rest.find(' ', at);
    if (at != std::string_view::npos) ++at;
  }
  if (at != std::string_view::npos) {
    auto word = rest.substr(at);
    // At most nineteen digits: no count of clock ticks since boot has more.
    auto digits = word.substr(0, word.find_first_of(" \n"));
    if (auto start = text::parse_u64(digits); start && digits.size() <= 19) s.start = *start;
  }
  return s;
}

}  // namespace

std::optional<Stat> detail::live_stat(uint32_t pid) {
  // A u32 above INT_MAX would become a negative pid_t, which kill() reads as
  // a process group or "every process".
  if (pid == 0 || pid > static_cast<uint32_t>(INT_MAX)) return std::nullopt;
  if (::kill(static_cast<pid_t>(pid), 0) != 0) return std::nullopt;
  auto stat = read_stat(pid);
  if (!stat) return Stat{};  // gone since, or /proc unreadable: the signal test stands
  if (stat->state == 'Z') return std::nullopt;
  return stat;
}

namespace {

using detail::live_stat;

struct CloseDir {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

bool names_claude(std::string_view name) {
  return text::ascii_lower(name).find("claude") != std::string::npos;
}

bool names_claude(const ProcessRow& row) {
  return std::any_of(row.names.begin(), row.names.end(),
                     [](const std::string& name) { return names_claude(name); });
}

// How many of a process's names a row holds: its own name and its
// program's (the first word of its command line), or only as many as it
// takes to find Claude among them.
enum class Names { All, UntilClaude };

// One process's row, read from its own /proc entries; with
// `Names::UntilClaude`, a process whose own name says Claude is spared the
// read of its command line.
std::optional<ProcessRow> read_row(uint32_t pid, Names names) {
  std::string comm;
  auto stat = read_stat(pid, &comm);
  if (!stat) return std::nullopt;
  ProcessRow row;
  row.parent = stat->parent;
  row.names.push_back(comm);
  if (names == Names::UntilClaude && names_claude(comm)) return row;
  std::string cmdline = read_small("/proc/" + std::to_string(pid) + "/cmdline");
  std::string argv0 = cmdline.substr(0, cmdline.find('\0'));
  if (auto slash = argv0.rfind('/'); slash != std::string::npos) argv0.erase(0, slash + 1);
  if (!argv0.empty()) row.names.push_back(argv0);
  return row;
}

std::optional<ProcessRow> read_row(uint32_t pid) { return read_row(pid, Names::All); }

// The walk behind `find_claude_ancestor`, from the parent of the process
// that asks (none when that is not known) up, over rows fetched one at a
// time: the names of the asking process itself are never looked at.
template <typename RowOf>
std::optional<uint32_t> walk_to_claude(RowOf&& row_of, uint32_t self,
                                       std::optional<uint32_t> parent) {
  std::optional<uint32_t> first_parent;
  std::set<uint32_t> visited;
  uint32_t current = self;
  for (int step = 0; step < 10 && parent; ++step) {
    if (!visited.insert(current).second) break;
    if (*parent == 0) break;
    if (!first_parent) first_parent = parent;
    std::optional<ProcessRow> row = row_of(*parent);
    if (row && names_claude(*row)) return parent;
    current = *parent;
    parent = row ? std::optional<uint32_t>(row->parent) : std::nullopt;
  }
  return first_parent;
}

}  // namespace

std::vector<uint32_t> process_ids() {
  std::vector<uint32_t> ids;
  std::unique_ptr<DIR, CloseDir> dir(::opendir("/proc"));
  if (!dir) return ids;
  while (dirent* e = ::readdir(dir.get())) {
    if (auto pid = proc_id(e->d_name)) ids.push_back(*pid);
  }
  return ids;
}

ProcessTable process_table() {
  ProcessTable table;
  for (uint32_t pid : process_ids()) {
    if (auto row = read_row(pid)) table.emplace(pid, std::move(*row));
  }
  return table;
}

std::optional<uint32_t> find_claude_ancestor(const ProcessTable& table, uint32_t self) {
  auto row_of = [&](uint32_t pid) -> std::optional<ProcessRow> {
    auto it = table.find(pid);
    if (it == table.end()) return std::nullopt;
    return it->second;
  };
  auto own = row_of(self);
  return walk_to_claude(row_of, self, own ? std::optional<uint32_t>(own->parent) : std::nullopt);
}

// Walks up from this process, reading at most ten processes' /proc entries
// instead of the whole table (and only the stat of this one): hooks ask
// this on every call.
std::optional<uint32_t> get_parent_pid() {
  auto self = static_cast<uint32_t>(::getpid());
  auto own = read_stat(self);
  return walk_to_claude([](uint32_t pid) { return read_row(pid, Names::UntilClaude); }, self,
                        own ? std::optional<uint32_t>(own->parent) : std::nullopt);
}

bool is_claude_code(uint32_t pid) {
  auto row = read_row(pid);
  return row && names_claude(*row);
}

bool descends_from(uint32_t pid, uint32_t ancestor) {
  // Deeper than any launcher script goes, bounded against a loop in a
  // table read while it changes.
  constexpr int GENERATIONS = 8;
  for (int step = 0; step < GENERATIONS && pid > 1; ++step) {
    auto stat = read_stat(pid);
    if (!stat) return false;
    if (stat->parent == ancestor) return true;
    pid = stat->parent;
  }
  return false;
}

bool is_process_alive(uint32_t pid) { return live_stat(pid).has_value(); }

std::optional<std::vector<std::string>> process_argv(uint32_t pid) {
  auto cmdline = file::read_to_string("/proc/" + std::to_string(pid) + "/cmdline");
  if (!cmdline || cmdline->empty()) return std::nullopt;
  std::vector<std::string> words;
  size_t start = 0;
  for (size_t i = 0; i <= cmdline->size(); ++i) {
    if (i == cmdline->size() || (*cmdline)[i] == '\0') {
      if (i > start) words.push_back(cmdline->substr(start, i - start));
      start = i + 1;
    }
  }
  return words;
}

std::optional<uint32_t> session_of(uint32_t pid) {
  // After the last ")": state, ppid, pgrp, session.
  std::string stat = read_small("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  auto rest = std::string_view(stat).substr(close + 1);
  for (int field = 0; field < 4; ++field) {
    auto word = rest.find_first_not_of(' ');
    if (word == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(word);
    auto end = rest.find(' ');
    if (field == 3) return proc_id(rest.substr(0, end));
    if (end == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(end);
  }
  return std::nullopt;
}

std::optional<uint64_t> process_start_time(uint32_t pid) {
  auto stat = live_stat(pid);
  return stat ? stat->start : std::nullopt;
}

}  // namespace common::proc
