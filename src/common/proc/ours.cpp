// Whether a process is one of this store's: our user's, and started with an
// environment that puts its store in our store's folder.

#include <sys/stat.h>
#include <unistd.h>

#include <climits>

#include "common/env.h"
#include "common/file.h"
#include "common/proc.h"
#include "common/proc/procfs.h"

namespace common::proc {
namespace {

using detail::live_stat;
using detail::proc_id;
using detail::read_small;
using detail::status_words;

// The real and effective user ids of a process (its Uid line).
std::optional<std::pair<uid_t, uid_t>> users_of(const std::string& proc_dir) {
  std::string status = read_small(proc_dir + "/status");
  auto words = status_words(status, "Uid:");
  if (words.size() < 2) return std::nullopt;
  auto real = proc_id(words[0]);
  auto effective = proc_id(words[1]);
  if (!real || !effective) return std::nullopt;
  return std::pair{static_cast<uid_t>(*real), static_cast<uid_t>(*effective)};
}

// The variables of an environment as /proc/PID/environ holds it: the first
// entry of a name wins, as getenv has it.
env::Lookup lookup_in(const std::string& environ_text) {
  return [&environ_text](const char* name) -> std::optional<std::string_view> {
    std::string_view key(name);
    std::string_view rest(environ_text);
    while (!rest.empty()) {
      auto end = rest.find('\0');
      std::string_view entry = rest.substr(0, end);
      if (entry.size() > key.size() && entry.starts_with(key) && entry[key.size()] == '=') {
        return entry.substr(key.size() + 1);
      }
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
    return std::nullopt;
  };
}

bool same_folder(const std::string& a, const std::string& b) {
  struct stat sa {}, sb {};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

// Whether the process of `proc_dir`, running as `uid`, has our store.
bool has_our_store(const std::string& proc_dir, uid_t uid) {
  auto environ_text = file::read_to_string(proc_dir + "/environ");
  if (!environ_text) return false;
  auto theirs = env::zek_home_in(lookup_in(*environ_text), uid);
  auto ours = env::zek_home_in(env::own(), ::getuid());
  if (!theirs || !ours) return false;
  // Its paths lead from its own root and working folder, which need not be
  // ours.
  std::string seen = theirs->is_absolute() ? proc_dir + "/root" + theirs->native()
                                           : proc_dir + "/cwd/" + theirs->native();
  return same_folder(seen, ours->native());
}

}  // namespace

bool is_ours(uint32_t pid, const Command& what) {
  if (pid <= 1 || pid > static_cast<uint32_t>(INT_MAX)) return false;
  if (pid == static_cast<uint32_t>(::getpid())) return false;
  if (!live_stat(pid)) return false;
  auto argv = process_argv(pid);
  if (!argv || !what(*argv)) return false;
  std::string proc_dir = "/proc/" + std::to_string(pid);
  auto users = users_of(proc_dir);
  if (!users || users->first != ::getuid() || users->second != ::geteuid()) return false;
  return has_our_store(proc_dir, users->first);
}

}  // namespace common::proc
