// Where an agent's context files lie, and how they are read and guarded.

#include "common/tracked.h"
#include "common/utf8.h"
#include "common/file.h"
#include "common/env.h"
#include "common/vellary.h"
#include "live/context.h"

namespace live::context {

namespace vellary = common::vellary;

std::filesystem::path live_context_path(std::string_view agent_id) {
  return vellary::agent_worktree_path(agent_id) / "live_context.md";
}

std::filesystem::path memformat_path(std::string_view agent_id) {
  return vellary::agent_worktree_path(agent_id) / "memformat.xml";
}

std::filesystem::path project_context_path(std::string_view repo, std::string_view agent_id) {
  return vellary::project_worktree_path(repo) / (std::string(agent_id) + ".md");
}

std::optional<std::string> read_utf8_file(const std::filesystem::path& file) {
  auto text = common::file::read_to_string(file);
  if (!text || !common::utf8::is_valid(*text)) return std::nullopt;
  return std::move(*text);
}

std::expected<common::file::FileLock, std::error_code> lock_context(std::string_view agent_id) {
  return common::file::FileLock::acquire(
      common::tracked::tracked_locks_dir() / ("context-" + std::string(agent_id) + ".lock"),
      common::file::RECORD_LOCK_WAIT);
}

}  // namespace live::context
