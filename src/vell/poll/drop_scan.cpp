#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "common/file.h"
#include "vell/poll/drop_scan.h"

namespace vell::poll {
namespace fs = std::filesystem;

std::vector<Drop> scan_drop_files(const fs::path& base_dir, std::string_view perch_id) {
  std::vector<Drop> drops;
  fs::path folder = base_dir / ".claude";
  for (const char* kind : {"commune", "signoff"}) {
    fs::path candidate = folder / (std::string(perch_id) + "-" + kind + ".md");
    // The folder may be a shared checkout's: a link, or a file another user
    // left under the Self's name, is never announced.
    struct stat st {};
    if (::lstat(candidate.c_str(), &st) != 0 ||
        common::file::owned_regular(st) != common::file::Owned::Yes) {
      continue;
    }
    std::error_code ec;
    fs::path canonical = fs::canonical(candidate, ec);
    if (ec) canonical = candidate;
    // Its own bytes, not a UTF-8 rendering: the event carries any path whole.
    drops.push_back(Drop{kind, canonical.native()});
  }
  return drops;
}

std::vector<Drop> dedupe_drops(std::set<std::string>& seen, const std::vector<Drop>& drops) {
  std::erase_if(seen, [&](const std::string& p) {
    return std::none_of(drops.begin(), drops.end(), [&](const Drop& d) { return d.path == p; });
  });
  std::vector<Drop> fresh;
  for (const auto& d : drops) {
    if (seen.insert(d.path).second) fresh.push_back(d);
  }
  return fresh;
}

}  // namespace vell::poll
