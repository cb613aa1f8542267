// Agent and project worktrees of the seed, made on demand.
//
// A worktree is present when its folder holds ".git" and git has written
// its index, the last thing a `worktree add` does. Otherwise it is added
// on a new branch from main; when git says the branch exists already (the
// folder was removed, its record pruned), the existing branch is checked out
// again. A folder that is there without ".git" would make git refuse with
// "already exists", indistinguishable from an existing branch, so it is moved
// aside first and its files moved back once the worktree stands.
//
// Adding and pruning happen under the store lock only. A `worktree add`
// that was killed (its time limit passed) leaves its record locked as
// being set up, which no prune removes and every later add trips over, and
// possibly a ".git" without an index; both are cleared before the next add.

#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "common/file.h"
#include "common/text.h"
#include "common/tracked.h"
#include "common/try.h"
#include "common/vellary/home.h"
#include "common/vellary/paths.h"

namespace common::tracked {
namespace {

using namespace std::chrono_literals;
using std::filesystem::path;
namespace fs = std::filesystem;

constexpr auto PRUNE_LIMIT = 500ms;
constexpr auto ADD_LIMIT = 2000ms;

enum class Presence { Missing, Ready, HalfMade };

// HalfMade: an add is still running, or was killed before it checked the
// files out; a commit there would fail, or drop every file of a branch
// checked out again, and a checkout still to come would overwrite files
// written meanwhile.
Presence presence(const path& worktree) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(worktree / ".git", ec))) return Presence::Missing;
  auto admin = worktree_git_dir(worktree);
  if (!admin) return Presence::Ready;  // not git's pointer file: not ours to judge
  return fs::exists(*admin / "index", ec) ? Presence::Ready : Presence::HalfMade;
}

// What a killed add of `worktree` left, with the store lock held (so no add
// of ours is running): its record unlocked, so that the prune that follows
// can remove it, a ".git" that names no finished worktree removed, and a
// stale lock on the branch it was making.
void clear_killed_add(const std::string& seed, const path& worktree, const std::string& branch,
                      Presence state) {
  remove_stale_git_locks({branch_lock_path(seed, branch)});
  std::error_code ec;
  path absolute = fs::absolute(worktree, ec);
  if (ec) absolute = worktree;
  // Fails, harmlessly, when no locked record names the folder.
  (void)git::run_git_isolated({"-C", seed, "worktree", "unlock", absolute.string()}, std::nullopt,
                              PRUNE_LIMIT);
  if (state == Presence::HalfMade) fs::remove(worktree / ".git", ec);
}

TrackedError add_failure(const git::GitError& e, const char* timeout_text) {
  switch (e.kind) {
    case git::GitError::Kind::TimedOut:
      return TrackedError::git_failed(timeout_text);
    case git::GitError::Kind::NonZeroExit:
      return TrackedError::worktree_failed(e.stderr_text);
    default:
      return git_error_to_tracked(e);
  }
}

std::expected<void, TrackedError> add_worktree(const std::string& seed, const path& worktree,
                                               const std::string& rel, const std::string& branch) {
  auto first = git::run_git_isolated({"-C", seed, "worktree", "add", rel, "-b", branch, "main"},
                            std::nullopt, ADD_LIMIT);
  if (first) return {};
  // Lost to an add from outside the store lock: the worktree stands all the same.
  if (presence(worktree) == Presence::Ready) return {};
  const auto& e = first.error();
  if (e.kind != git::GitError::Kind::NonZeroExit || !is_branch_taken_message(e.stderr_text)) {
    return std::unexpected(add_failure(e, "worktree add timed out"));
  }
  (void)prune_worktree_records(seed);
  auto again = git::run_git_isolated({"-C", seed, "worktree", "add", rel, branch}, std::nullopt, ADD_LIMIT);
  if (again) return {};
  return std::unexpected(add_failure(again.error(), "worktree add (fallback) timed out"));
}

bool non_empty_dir(const path& p) {
  std::error_code ec;
  return fs::is_directory(fs::symlink_status(p, ec)) && !fs::is_empty(p, ec) && !ec;
}

// A fresh name below TRACKED/.aside for the files of `worktree`.
std::expected<path, std::error_code> aside_path(std::string_view folder, std::string_view id) {
  static std::atomic<unsigned> counter{0};
  path dir = vellary::tracked_root() / ".aside";
  if (auto ec = file::create_private_dirs(dir)) return std::unexpected(ec);
  return dir / (std::string(folder) + "-" + std::string(id) + "-" + std::to_string(::getpid()) +
                "-" + std::to_string(counter++));
}

// Moves everything in `from` into `to`, replacing files of the same name and
// merging folders; `from` is removed when it ends up empty. Whatever cannot be
// moved stays in `from`.
std::error_code move_contents(const path& from, const path& to) {
  std::error_code first_error;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(from, ec)) {
    path target = to / entry.path().filename();
    std::error_code e;
    bool both_dirs = fs::is_directory(fs::symlink_status(entry.path(), e)) &&
                     fs::is_directory(fs::symlink_status(target, e));
    if (both_dirs) {
      e = move_contents(entry.path(), target);
    } else {
      if (fs::is_directory(fs::symlink_status(target, e))) fs::remove_all(target, e);
      fs::rename(entry.path(), target, e);
    }
    if (e && !first_error) first_error = e;
  }
  if (ec) return ec;
  if (!first_error) fs::remove(from, first_error);
  return first_error;
}

std::expected<void, TrackedError> create(Scope scope, std::string_view id, const path& worktree,
                                         const std::string& seed) {
  std::optional<path> aside;
  if (non_empty_dir(worktree)) {
    auto where = aside_path(scope_dir_name(scope), id);
    if (!where) return std::unexpected(TrackedError::io_error(where.error()));
    std::error_code ec;
    fs::rename(worktree, *where, ec);
    if (ec) return std::unexpected(TrackedError::io_error(ec));
    aside = *where;
  }
  std::string rel = "../" + std::string(scope_dir_name(scope)) + "/" + std::string(id);
  auto added = add_worktree(seed, worktree, rel, scope_branch_name(scope, id));
  if (!aside) return added;
  if (!added) {
    // Put the files back, also into what a killed add left there (cleared by
    // the next call); whatever cannot be moved stays aside.
    std::error_code ec;
    if (fs::exists(fs::symlink_status(worktree, ec))) {
      (void)move_contents(*aside, worktree);
    } else {
      fs::rename(*aside, worktree, ec);
    }
    return added;
  }
  if (auto ec = move_contents(*aside, worktree)) return std::unexpected(TrackedError::io_error(ec));
  return {};
}

}  // namespace

std::optional<path> worktree_git_dir(const path& worktree) {
  auto text = file::read_to_string(worktree / ".git");
  if (!text) return std::nullopt;
  constexpr std::string_view KEY = "gitdir: ";
  std::string_view line = text::trim_ascii_white_space(*text);
  if (!line.starts_with(KEY)) return std::nullopt;
  path dir{std::string(line.substr(KEY.size()))};
  return dir.is_absolute() ? dir : worktree / dir;
}

bool is_branch_taken_message(std::string stderr_text) {
  stderr_text = text::ascii_lower(stderr_text);
  return stderr_text.find("already exists") != std::string::npos ||
         stderr_text.find("already used by worktree") != std::string::npos ||
         stderr_text.find("already checked out at") != std::string::npos;
}

std::string_view scope_dir_name(Scope scope) {
  return scope == Scope::Agent ? "agents" : "projects";
}

path scope_worktree_path(Scope scope, std::string_view id) {
  return scope == Scope::Agent ? vellary::agent_worktree_path(id)
                               : vellary::project_worktree_path(id);
}

std::string scope_branch_name(Scope scope, std::string_view id) {
  return scope == Scope::Agent ? vellary::agent_branch_name(id)
                               : vellary::project_branch_name(id);
}

std::expected<path, TrackedError> ensure_worktree(Scope scope, std::string_view id) {
  if (!validate_id_chars(id)) return std::unexpected(TrackedError::invalid_id(std::string(id)));
  TRY_ASSIGN(auto seed, ensure_seed());
  path worktree = scope_worktree_path(scope, id);
  if (presence(worktree) == Presence::Ready) return worktree;

  // Also when half made: its add may still be running, under this lock.
  auto lock = file::FileLock::acquire(store_lock_path(), STORE_LOCK_WAIT);
  if (!lock) return std::unexpected(TrackedError::io_error(lock.error()));
  auto state = presence(worktree);
  if (state == Presence::Ready) return worktree;  // another process made it meanwhile
  std::string seed_text = seed.string();
  clear_killed_add(seed_text, worktree, scope_branch_name(scope, id), state);
  (void)prune_worktree_records(seed);
  TRY(create(scope, id, worktree, seed_text));
  return worktree;
}

std::expected<void, git::GitError> prune_worktree_records(const path& seed,
                                                          const std::vector<std::string>& extra) {
  std::vector<std::string> args{"-C", seed.string(), "worktree", "prune"};
  args.insert(args.end(), extra.begin(), extra.end());
  TRY(git::run_git_isolated(args, std::nullopt, PRUNE_LIMIT));
  return {};
}

std::expected<path, TrackedError> ensure_agent_worktree(std::string_view agent_id) {
  return ensure_worktree(Scope::Agent, agent_id);
}

std::expected<path, TrackedError> ensure_project_worktree(std::string_view project_name) {
  return ensure_worktree(Scope::Project, project_name);
}

}  // namespace common::tracked
