// Lock files that git left behind when it was killed at its time limit.
//
// git takes "NAME.lock" beside what it changes (the index, a branch, the
// configuration) and removes it when it ends, but not when it is killed.
// Every later call that needs the same lock then fails, for good. No git
// call of ours runs for a minute, so a lock file that old, found while we
// hold our own lock on that work, is a leftover.

#include "common/tracked.h"

namespace common::tracked {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto STALE_AFTER = 60s;

}  // namespace

void remove_stale_git_locks(const std::vector<fs::path>& lock_files) {
  for (const auto& lock : lock_files) {
    std::error_code ec;
    auto written = fs::last_write_time(lock, ec);
    if (ec || fs::file_time_type::clock::now() - written < STALE_AFTER) continue;
    fs::remove(lock, ec);
  }
}

fs::path branch_lock_path(const fs::path& seed, std::string_view branch) {
  return seed / "refs" / "heads" / (std::string(branch) + ".lock");
}

}  // namespace common::tracked
