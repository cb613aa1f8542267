// Whether a recorded process still runs: its boot, its pid namespace and
// its start time against what the record kept.

#include <sys/stat.h>
#include <unistd.h>

#include "common/proc.h"
#include "common/proc/procfs.h"

namespace common::proc {

using detail::live_stat;
using detail::proc_id;
using detail::read_small;
using detail::status_words;

namespace {

std::optional<std::string> read_boot_id() {
  std::string text = read_small("/proc/sys/kernel/random/boot_id");
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  if (text.empty() || text.size() > 64) return std::nullopt;
  return text;
}

}  // namespace

// Neither changes while a process runs, and a send asks both for every
// recorded process it looks at: read once.
std::optional<std::string> current_boot_id() {
  static const std::optional<std::string> id = read_boot_id();
  return id;
}

namespace {

std::optional<uint64_t> pid_namespace_at(const std::string& ns_link) {
  struct stat st{};
  if (::stat(ns_link.c_str(), &st) != 0) return std::nullopt;
  return static_cast<uint64_t>(st.st_ino);
}

// NSpid: the ids a process has in the pid namespaces it is in, from the one
// /proc was mounted for down to its own.
constexpr std::string_view NSPID = "NSpid:";

// The id a process has in its own pid namespace: the last of its NSpid line.
std::optional<uint32_t> innermost_pid(uint32_t pid) {
  std::string status = read_small("/proc/" + std::to_string(pid) + "/status");
  auto ids = status_words(status, NSPID);
  if (ids.empty()) return std::nullopt;
  return proc_id(ids.back());
}

// The id, as seen from here, of the process that has `inner` as its id in
// pid namespace `ns`: nothing when no process of that namespace is seen
// (it has ended, or it is not below ours).
std::optional<uint32_t> pid_seen_from_here(uint64_t ns, uint32_t inner) {
  for (uint32_t pid : process_ids()) {
    if (pid_namespace_at("/proc/" + std::to_string(pid) + "/ns/pid") != ns) continue;
    if (innermost_pid(pid) == inner) return pid;
  }
  return std::nullopt;
}

}  // namespace

std::optional<uint64_t> own_pid_namespace() {
  static const std::optional<uint64_t> ns = pid_namespace_at("/proc/self/ns/pid");
  return ns;
}

bool proc_is_our_namespaces() {
  std::string status = read_small("/proc/self/status");
  if (status.empty()) return false;
  // One id: /proc counts from our own namespace.
  auto ids = status_words(status, NSPID);
  if (!ids.empty()) return ids.size() == 1;
  // A kernel without NSpid: /proc/self names us by the id we go by only in
  // our own namespace's /proc.
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/self", ec).string() == std::to_string(::getpid());
}

Presence presence(const RecordedProcess& p) {
  if (p.boot_id && current_boot_id().value_or(*p.boot_id) != *p.boot_id) return Presence::Ended;
  // The recorded id, before it is looked up: pid 1 of any namespace.
  if (p.pid == 1 && !p.start) return Presence::Untold;
  uint32_t pid = p.pid;
  if (p.pid_ns) {
    auto own = own_pid_namespace();
    if (own && *own != *p.pid_ns) {
      // The id means nothing here: whatever holds it in our namespace is
      // another process (pid 2 of a container is a kernel thread outside).
      auto seen = pid_seen_from_here(*p.pid_ns, p.pid);
      if (!seen) return Presence::Ended;
      pid = *seen;
    }
  }
  if (!p.start) return is_process_alive(pid) ? Presence::Runs : Presence::Ended;
  auto stat = live_stat(pid);
  return stat && stat->start == p.start ? Presence::Runs : Presence::Ended;
}

}  // namespace common::proc
