// A typed name's collision state, the same-directory test, and the command.

#include <algorithm>
#include <cstdio>

#include "common/agent_ids.h"
#include "common/id_validate.h"
#include "common/utf8.h"
#include "common/vellary/enumerate.h"
#include "common/vellary/liveness.h"
#include "common/vellary/paths.h"
#include "live/pick_spec.h"

namespace live::pick_spec {
namespace {

namespace fs = std::filesystem;

// canonical fails for a path that does not exist, so a directory since removed is compared as it
// was recorded.
fs::path canonical_or_as_is(const fs::path& p) {
  std::error_code ec;
  fs::path canonical = fs::canonical(p, ec);
  return ec ? p : canonical;
}

// The last component of a recorded directory ("/a/b/" gives "b"); nothing
// when there is none or it is not text.
std::optional<std::string> final_component(const std::string& recorded) {
  fs::path p(recorded);
  // A trailing slash leaves the path without a file name; its parent is then the same directory
  // without the slash.
  if (!p.has_filename()) p = p.parent_path();
  std::string name = p.filename().string();
  if (name.empty() || name == "." || name == ".." || !common::utf8::is_valid(name)) {
    return std::nullopt;
  }
  return name;
}

Json resolve_spec(std::string_view name, bool in_history, bool live,
                  const std::vector<std::string>& other_repos,
                  const std::optional<std::string>& error) {
  Json spec = Json::object();
  spec["kind"] = "resolve";
  spec["name"] = name;
  // The key is present just when there is an error, and is set here to stand right after the name.
  if (error) spec["error"] = *error;
  spec["in_this_repo_history"] = in_history;
  spec["live"] = live;
  spec["other_repos"] = other_repos;
  return spec;
}

}  // namespace

fs::path canonical_cwd() {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) return {};
  return canonical_or_as_is(cwd);
}

// `dir` must already be canonical, as canonical_cwd gives it: the recorded directory is resolved
// before the comparison, so a path through a symlink would not match.
bool perch_cwd_matches(std::string_view id, const fs::path& dir) {
  if (!common::id_validate::validate_id(id)) return true;
  auto info = common::types::read_info_at(common::vellary::perch_dir(id));
  if (!info || !info->cwd) return true;
  return canonical_or_as_is(*info->cwd) == dir;
}

Json spec_resolve(std::string_view name) {
  // An invalid name is answered before the history or the perches are read.
  if (auto valid = common::id_validate::validate_id(name); !valid) {
    return resolve_spec(name, false, false, {}, "invalid id: " + valid.error().id);
  }
  auto history = common::agent_ids::read_project_local();
  bool in_history = std::any_of(history.ids.begin(), history.ids.end(),
                                [&](const auto& entry) { return entry.id == name; });
  fs::path cwd = canonical_cwd();
  bool live = false;
  std::vector<std::string> other_repos;
  auto add = [&](std::string repo) {
    // Repositories are told apart by last component alone, in order of first sight: "/a/shop" and
    // "/b/shop" give one "shop".
    if (std::find(other_repos.begin(), other_repos.end(), repo) == other_repos.end()) {
      other_repos.push_back(std::move(repo));
    }
  };
  for (const auto& perch : common::vellary::enumerate_perches()) {
    // Perches are matched by the id in their record, and several may match, so the loop does not
    // stop at the first.
    if (common::vellary::is_worker_perch(perch.id) || perch.info.vell_id != name) continue;
    bool online = common::vellary::is_perch_online_at(perch.dir, perch.info);
    if (perch.info.cwd) {
      if (canonical_or_as_is(*perch.info.cwd) != cwd) {
        if (auto repo = final_component(*perch.info.cwd)) add(std::move(*repo));
      }
    } else if (!in_history) {
      add("<unknown>");
    }
    // One online perch is enough, whichever directory it was started in.
    live = live || online;
  }
  return resolve_spec(name, in_history, live, other_repos, std::nullopt);
}

Json build_spec(const std::optional<std::string>& name) {
  return name ? spec_resolve(*name) : spec_from_history();
}

int run_pick_spec(const PickSpecOptions& options) {
  std::string line = common::json::dump_compact(build_spec(options.resolve)) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  return 0;
}

}  // namespace live::pick_spec
