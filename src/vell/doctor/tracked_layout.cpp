// The tracked store's rows: the seed, one row per agent or project worktree
// (an agent's followed by its last activity), each orphaned worktree record
// and, with --fix, the prune that removes them.

#include <algorithm>
#include <filesystem>

#include "common/tracked.h"
#include "common/vellary/home.h"
#include "common/vellary/paths.h"
#include "common/file.h"
#include "vell/doctor.h"

namespace vell::doctor {

namespace file = common::file;
namespace tracked = common::tracked;
namespace vellary = common::vellary;

namespace {

using tracked::WorktreeScope;
using tracked::WorktreeState;

constexpr std::string_view ARROW = " \xE2\x86\x92 ";

// Text for the end of a worktree row, such as `dirty (2 modified)` or `3 local`. `count` is used
// for these two kinds and `reason` for Broken alone.
std::string state_text(const WorktreeState& state) {
  switch (state.kind) {
    case WorktreeState::Kind::Clean:
      return "clean";
    case WorktreeState::Kind::Dirty:
      return "dirty (" + std::to_string(state.count) + " modified)";
    case WorktreeState::Kind::LocalOnly:
      return std::to_string(state.count) + " local";
    case WorktreeState::Kind::Broken:
      return "unreadable (" + state.reason + ")";
  }
  // Reached only by a value outside the enum. The switch has no default, so a compiler can warn
  // when a kind is added.
  return {};
}

// Fail makes the doctor exit with 1, Warn does not. LocalOnly falls under the default and passes,
// as would a kind added later.
DiagStatus status_of(const WorktreeState& state) {
  switch (state.kind) {
    case WorktreeState::Kind::Dirty:
      return DiagStatus::Warn;
    case WorktreeState::Kind::Broken:
      return DiagStatus::Fail;
    default:
      return DiagStatus::Pass;
  }
}

// Without its seed the store's worktrees can no longer commit, and what
// they hold is worth listing before anyone starts a fresh seed. `unreadable`:
// the seed is there but git cannot read it.
std::vector<DiagRow> unseeded_rows(const std::optional<std::string>& unreadable = std::nullopt) {
  std::vector<DiagRow> out;
  // Read from the folders themselves, since without a readable seed git cannot list the worktrees.
  for (auto [scope, folder] : {std::pair{"agent", "agents"}, std::pair{"project", "projects"}}) {
    std::error_code ec;
    std::vector<std::string> names;
    // A folder that is missing or cannot be listed gives no names, and the other one is still
    // read.
    for (std::filesystem::directory_iterator it(vellary::tracked_root() / folder, ec), end;
         !ec && it != end; it.increment(ec)) {
      std::error_code e;
      if (it->is_directory(e)) names.push_back(it->path().filename().string());
    }
    // Directory order is not fixed; sorting keeps the report the same from run to run.
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
      out.push_back({std::string("tracked:") + scope + ":" + name,
                     name + std::string(ARROW) + "no seed (its history is not reachable)",
                     DiagStatus::Fail});
    }
  }
  // An unreadable seed gets its row even when no worktree is left, a missing one only when some
  // are. With neither, the result is empty, which check_tracked_layout takes as a store not yet
  // begun.
  if (unreadable) {
    out.insert(out.begin(), {"tracked",
                             "seed unreadable at " + vellary::seed_path().string() + ": " +
                                 *unreadable + " (commune and signoff cannot store context)",
                             DiagStatus::Fail});
  } else if (!out.empty()) {
    // The count is taken before the insertion, so it leaves out this row: two agents and one
    // project give 3, in a list of four rows.
    out.insert(out.begin(), {"tracked", "seed missing at " + vellary::seed_path().string() + " with " +
                                            std::to_string(out.size()) + " worktree(s) left",
                             DiagStatus::Fail});
  }
  return out;
}

// Seeds of earlier versions lack the object of their own bootstrap tree.
void add_empty_tree_rows(bool fix, std::vector<DiagRow>& out) {
  if (!fix) {
    out.push_back({"tracked", "seed lacks its empty tree object (git fsck fails; run --fix to write it)",
                   DiagStatus::Warn});
    return;
  }
  // A failed write is a warning, so by itself it does not change the exit status.
  if (auto written = tracked::write_empty_tree(vellary::seed_path()); !written) {
    out.push_back({"tracked", "writing the empty tree failed: " + written.error().display(),
                   DiagStatus::Warn});
    return;
  }
  out.push_back({"tracked", "wrote the seed's empty tree object", DiagStatus::Pass});
}

// A status row becomes one report row for the seed or a project, and up to three for an agent.
void add_worktree_rows(const tracked::WorktreeRow& row, std::vector<DiagRow>& out) {
  if (row.scope == WorktreeScope::Bare) {
    out.push_back({"tracked", "seed initialized at " + vellary::seed_path().string(),
                   DiagStatus::Pass});
    return;
  }
  bool agent = row.scope == WorktreeScope::Agent;
  // For an agent `a` on branch `b` with two changed files the detail reads `a → b → dirty (2
  // modified)`.
  out.push_back({std::string("tracked:") + (agent ? "agent:" : "project:") + row.name,
                 row.name + std::string(ARROW) + row.branch + std::string(ARROW) +
                     state_text(row.state),
                 status_of(row.state)});
  // A branch name is not checked as an id; one that is no id names no record.
  if (!agent || !tracked::validate_id_chars(row.name)) return;
  auto summary = tracked::read_tracked_agent_info_or_fallback(row.name);
  // An agent without a summary keeps its worktree row and gets no activity rows.
  if (!summary) return;
  // Indented and pushed right after the agent's row, so that the two lines read as part of it;
  // sorting the rows later would lose that.
  out.push_back({"tracked",
                 "  last_started=" + summary->last_started +
                     ", last_machine=" + summary->last_machine_name +
                     ", last_project=" + summary->last_project_name.value_or("-"),
                 DiagStatus::Pass});
  out.push_back({"tracked", "  path=" + vellary::tracked_agent_info_path(row.name).string(),
                 DiagStatus::Pass});
}

}  // namespace

// The tests go from the outside in: git, then a seed, then a seed that git can read. The first
// that fails ends the check early, since the rows after it need all three.
std::vector<DiagRow> check_tracked_layout(bool fix) {
  auto status = tracked::doctor_status();
  if (status.git_missing) {
    return {{"tracked", "git missing -- tracked-dir not versioned (commune/signoff still functional)",
             DiagStatus::Fail}};
  }
  if (!status.seed_initialized) {
    // Worktree folders left without a seed are a failure; no seed and no folders is merely a store
    // not begun, which passes.
    if (auto rows = unseeded_rows(); !rows.empty()) return rows;
    return {{"tracked", "not yet initialized (will auto-init on first commune/signoff)",
             DiagStatus::Pass}};
  }
  if (status.seed_unreadable) return unseeded_rows(status.seed_unreadable);
  std::vector<DiagRow> out;
  for (const auto& row : status.rows) add_worktree_rows(row, out);
  if (status.empty_tree_missing) add_empty_tree_rows(fix, out);
  for (const auto& name : status.orphans) {
    out.push_back({"tracked", "orphan worktree at seed/worktrees/" + name + " (run --fix to prune)",
                   DiagStatus::Warn});
  }
  // The orphan rows above stay in the report when the prune succeeds, so the warning and the
  // result stand together. Without orphans no lock is taken.
  if (fix && !status.orphans.empty()) {
    // Waits out a worktree being added, whose record a prune would take.
    auto lock = file::FileLock::acquire(tracked::store_lock_path(), tracked::STORE_LOCK_WAIT);
    // Nothing is pruned without the lock; the rows gathered so far are still returned.
    if (!lock) {
      out.push_back({"tracked", "prune failed: " + lock.error().message(), DiagStatus::Warn});
      return out;
    }
    // `--expire=now` sets no waiting time, so a record orphaned a moment ago goes too. `lock`
    // stays in scope until the prune is over.
    auto pruned = tracked::prune_worktree_records(vellary::seed_path(), {"--expire=now"});
    if (pruned) {
      out.push_back({"tracked",
                     "pruned " + std::to_string(status.orphans.size()) + " orphan worktree(s)",
                     DiagStatus::Pass});
    } else {
      out.push_back({"tracked", "prune failed: " + pruned.error().display(), DiagStatus::Warn});
    }
  }
  return out;
}

}  // namespace vell::doctor
