#pragma once

// The drop files a Self's live listener announces to its psyche.

#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace vell::poll {

struct Drop {
  std::string kind;  // "commune" or "signoff"
  std::string path;  // canonical, forward slashes
  bool operator==(const Drop&) const = default;
};
// The Self's drop files in `base_dir`/.claude: each a regular file of this
// user's own, not a link (another user's file of that name is passed over).
std::vector<Drop> scan_drop_files(const std::filesystem::path& base_dir, std::string_view perch_id);
std::vector<Drop> dedupe_drops(std::set<std::string>& seen, const std::vector<Drop>& drops);

}  // namespace vell::poll
