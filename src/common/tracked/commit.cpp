// Commits of context files into agent and project worktrees.

#include "common/file.h"
#include "common/tracked.h"
#include "common/try.h"
#include "common/vellary/paths.h"

namespace common::tracked {
namespace {

using namespace std::chrono_literals;
using std::filesystem::path;

// Longer than the git calls of a few commits queued before this one.
constexpr auto COMMIT_LOCK_WAIT = 10000ms;

std::expected<void, TrackedError> git_step(const std::vector<std::string>& args,
                                           std::chrono::milliseconds limit) {
  auto r = git::run_git_isolated(args, std::nullopt, limit);
  if (!r) return std::unexpected(git_error_to_tracked(r.error()));
  return {};
}

path commit_lock_path(const path& worktree) {
  return tracked_locks_dir() / ("commit-" + worktree.parent_path().filename().string() + "-" +
                                worktree.filename().string() + ".lock");
}

// The locks a commit in `worktree` takes: its index and HEAD, and its
// branch in the seed.
std::vector<path> commit_git_locks(const path& worktree) {
  auto git_dir = worktree_git_dir(worktree);
  if (!git_dir) return {};
  Scope scope = worktree.parent_path().filename() == scope_dir_name(Scope::Project)
                    ? Scope::Project
                    : Scope::Agent;
  std::string branch = scope_branch_name(scope, worktree.filename().string());
  return {*git_dir / "index.lock", *git_dir / "HEAD.lock",
          branch_lock_path(vellary::seed_path(), branch)};
}

}  // namespace

std::string cap_short_50(std::string_view text) { return git::cap_first_line(text, 50); }

std::string compose_commit_subject(std::string_view kind, std::string_view agent_id,
                                   std::string_view scope, std::string_view body) {
  std::string subject = std::string(kind) + ": " + std::string(agent_id) + " " + std::string(scope);
  std::string short_body = cap_short_50(body);
  if (!short_body.empty()) subject += " \xE2\x80\x94 " + short_body;
  return subject;
}

std::expected<void, TrackedError> commit_files(const path& worktree,
                                               const std::vector<std::string>& files,
                                               std::string_view subject, git::TrailerScope scope,
                                               std::chrono::milliseconds limit) {
  auto lock = file::FileLock::acquire(commit_lock_path(worktree), COMMIT_LOCK_WAIT);
  if (!lock) return std::unexpected(TrackedError::io_error(lock.error()));
  remove_stale_git_locks(commit_git_locks(worktree));
  std::string wt = worktree.string();
  for (const auto& file : files) {
    // "--": a project's file is named after an agent, and an id may begin
    // with "-".
    if (auto added = git_step({"-C", wt, "add", "--", file}, limit); !added) return added;
  }
  // The stamp is of where the user works, never of the worktree.
  std::string message =
      std::string(subject) + "\n\n" + git::commit_trailers(git::stamp(), scope);
  auto committed = git_step({"-C", wt, "-c", "user.name=" + std::string(BOOTSTRAP_NAME), "-c",
                             "user.email=" + std::string(BOOTSTRAP_EMAIL), "commit",
                             "--allow-empty-message", "-m", message},
                            limit);
  // Files that already hold what is committed (the same context stored
  // again) leave nothing to commit, and nothing failed.
  if (!committed && git_step({"-C", wt, "diff", "--cached", "--quiet", "HEAD"}, limit)) return {};
  return committed;
}

std::expected<void, TrackedError> commit_agent_payload(std::string_view agent_id,
                                                       const std::vector<std::string>& files,
                                                       std::string_view subject) {
  return commit_agent_payload_with_timeout(agent_id, files, subject, COMMIT_LIMIT);
}

std::expected<void, TrackedError> commit_agent_payload_with_timeout(
    std::string_view agent_id, const std::vector<std::string>& files, std::string_view subject,
    std::chrono::milliseconds limit) {
  TRY_ASSIGN(auto wt, ensure_agent_worktree(agent_id));
  return commit_files(wt, files, subject, git::TrailerScope::Agent, limit);
}

std::expected<void, TrackedError> commit_project_payload(std::string_view project_name,
                                                         const std::vector<std::string>& files,
                                                         std::string_view subject) {
  TRY_ASSIGN(auto wt, ensure_project_worktree(project_name));
  return commit_files(wt, files, subject, git::TrailerScope::Project, COMMIT_LIMIT);
}

}  // namespace common::tracked
