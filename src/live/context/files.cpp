// Where an agent's context files lie, and how they are read and guarded.

#include <sys/stat.h>

#include "common/tracked.h"
#include "common/utf8.h"
#include "common/file.h"
#include "common/vellary/history_repo_names.h"
#include "common/vellary/paths.h"
#include "live/context.h"

namespace live::context {

namespace vellary = common::vellary;

// The path is composed only: no directory is created and nothing checks that the file exists.
std::filesystem::path live_context_path(std::string_view agent_id) {
  return vellary::agent_worktree_path(agent_id) / "live_context.md";
}

std::filesystem::path memformat_path(std::string_view agent_id) {
  return vellary::agent_worktree_path(agent_id) / "memformat.xml";
}

std::filesystem::path project_context_path(std::string_view repo, std::string_view agent_id) {
  return vellary::project_worktree_path(repo) / (std::string(agent_id) + ".md");
}

// A missing or unreadable file and one that is not valid UTF-8 give the same empty result, so
// callers cannot tell them apart.
std::optional<std::string> read_utf8_file(const std::filesystem::path& file) {
  auto text = common::file::read_to_string(file);
  if (!text || !common::utf8::is_valid(*text)) return std::nullopt;
  return std::move(*text);
}

// The lock name depends on the agent alone, so writers of its live context and of its project
// files wait for one another. The caller must keep the returned lock while it reads and replaces.
std::expected<common::file::FileLock, std::error_code> lock_context(std::string_view agent_id) {
  return common::file::FileLock::acquire(
      common::tracked::tracked_locks_dir() / ("context-" + std::string(agent_id) + ".lock"),
      common::file::RECORD_LOCK_WAIT);
}

std::expected<void, std::error_code> replace_context_file(const std::filesystem::path& file,
                                                          std::string_view contents) {
  mode_t mode = 0600;
  struct stat st{};
  // The mask drops the file type bits: 0100644 becomes 0644. When stat fails, as for a new file,
  // the mode stays 0600.
  if (::stat(file.c_str(), &st) == 0) mode = st.st_mode & 07777;
  return common::file::atomic_write_string(file, contents, mode);
}

bool bump_tracked_here(std::string_view agent_id, std::string_view trigger) {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  // If the current folder cannot be determined, an empty path is passed on and the bump still goes
  // ahead.
  std::string branch = common::git::head_branch_or_empty(ec ? std::filesystem::path() : cwd);
  return common::tracked::bump_tracked_agent_info(
      agent_id, trigger, common::vellary::derive_current_repo_names(), std::string_view(branch));
}

}  // namespace live::context
