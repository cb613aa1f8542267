/*
 * Finds the perches a session left by searching the text of their records, ends their processes
 * and clears what they hold on disk. cleanup settles the id and builds the search text, candidates
 * lists the folders, and clean_one decides for one folder. The list is complete before the first
 * folder is changed, so a removal cannot disturb the directory walk. Signals go through
 * terminate_pid, which tests the command line of the process first.
 */
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include "common/utf8.h"
#include "common/file.h"
#include "common/console.h"
#include "common/env.h"
#include "common/proc.h"
#include "common/types.h"
#include "common/vellary/enumerate.h"
#include "common/vellary/home.h"
#include "common/vellary/paths.h"
#include "common/vellary/perch_life.h"
#include "vell/cleanup.h"
#include "vell/perches.h"

namespace vell::cleanup {
namespace {

namespace fs = std::filesystem;
using common::types::PerchState;

bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// Each flat perch folder, directly followed by the folders of its `nested`.
std::vector<fs::path> candidates() {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(common::vellary::vellary_dir(), ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    if (!is_dir(it->path())) continue;
    out.push_back(it->path());
    std::error_code nec;
    fs::directory_iterator nit(it->path() / "nested", nec), nend;
    for (; !nec && nit != nend; nit.increment(nec)) {
      if (is_dir(nit->path())) out.push_back(nit->path());
    }
  }
  return out;
}

void clean_one(const fs::path& dir, const std::string& match) {
  auto text = common::file::read_to_string(common::vellary::info_file_at(dir));
  // The raw text is searched, so a record that does not parse is still matched. For the id `ab`
  // the closing quote in the search text keeps `abc` from matching.
  if (!text || text->find(match) == std::string::npos) return;
  std::string name = common::utf8::lossy(dir.filename().native());
  auto info = common::types::parse_info_json(*text);
  // A psyche outlives its Self's session; one whose record this version
  // cannot read is still known by its folder.
  if (info ? info->state == PerchState::Psyche : common::vellary::is_psyche_perch_path(dir)) return;
  if (info) {
    // The signal goes out before the folder is touched. A record that does not parse gives no pid,
    // so nothing is signalled for it.
    if (auto pid = info->pid.as_number()) terminate_pid(*pid, info->vell_id);
  }
  bool worker = common::vellary::is_worker_perch_path(dir) ||
                (info && info->state == PerchState::Working);
  if (worker) {
    std::error_code ec;
    fs::remove_all(dir, ec);
  } else {
    (void)common::vellary::soft_stop_perch(dir);
  }
  common::console::eprint_status_line("\xE2\x9C\x96", "CLEANED:" + name + " (session cleanup)");
}

}  // namespace

void cleanup(const std::optional<std::string>& session_id) {
  std::string id;
  if (session_id) {
    id = *session_id;
  } else if (auto from_env = common::env::get("VELL_SESSION_ID")) {
    id = *from_env;
  } else {
    id = common::vellary::fallback_session_id();
  }
  // With an empty id the search text would match every record whose session id is empty.
  if (id.empty()) return;
  vell::perches::clear_session_cache();
  std::string match = "\"session_id\":\"" + id + "\"";
  for (const auto& dir : candidates()) clean_one(dir, match);
}

void terminate_pid(uint32_t pid, std::string_view perch_id) {
  common::proc::signal_if_ours(pid, SIGTERM, [&](const std::vector<std::string>& words) {
    if (words.empty()) return false;
    // `/usr/bin/vell` gives `vell`. Without a slash `rfind` returns npos, and npos + 1 is 0, so
    // the whole word is kept.
    auto exe = std::string_view(words[0]).substr(words[0].rfind('/') + 1);
    if (exe != "vell") return false;
    // `signal_if_ours` leaves another store's poll of the same id alone.
    return std::find(words.begin() + 1, words.end(), perch_id) != words.end();
  });
}

}  // namespace vell::cleanup
