// Where the Self's transcript lies, and where its last commune left off.

#include <algorithm>
#include <charconv>

#include "common/file.h"
#include "common/text.h"
#include "common/vellary/paths.h"
#include "live/echo_commune.h"

namespace live::echo_commune {

namespace fs = std::filesystem;

// A missing, unreadable or malformed file gives 0, the same as a stored 0.
int64_t read_cursor(std::string_view self_id) {
  auto text = common::file::read_to_string(common::vellary::last_commune_epoch_path(self_id));
  if (!text) return 0;
  std::string_view digits = common::text::trim_ascii_white_space(*text);
  int64_t epoch = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), epoch);
  // from_chars stops at the first character that is no digit, so "17x" parses as 17 and is refused
  // by the end test. An overflowing number is refused through ec.
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) return 0;
  return epoch;
}

fs::path find_transcript(const fs::path& projects_root, const fs::path& cwd,
                         std::string_view session_uuid) {
  std::string name = std::string(session_uuid) + ".jsonl";
  fs::path direct = projects_root / common::vellary::encode_project_path(cwd) / name;
  std::error_code ec;
  if (fs::exists(direct, ec)) return direct;
  // The session may have started in another folder than the one recorded.
  std::vector<fs::path> found;
  for (fs::directory_iterator it(projects_root, ec), end; !ec && it != end; it.increment(ec)) {
    fs::path candidate = it->path() / name;
    std::error_code exists_ec;
    if (it->is_directory(exists_ec) && fs::exists(candidate, exists_ec)) found.push_back(candidate);
  }
  // This path does not exist; callers get it as the expected place and must cope with a missing
  // file.
  if (found.empty()) return direct;
  // Directory order is unspecified, so the smallest path is taken to give the same answer on each
  // run.
  return *std::min_element(found.begin(), found.end());
}

}  // namespace live::echo_commune
