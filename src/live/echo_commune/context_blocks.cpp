// The agent's stored context as the summariser and the signoff envelope
// show it.

#include "common/vellary/history_repo_names.h"
#include "live/context.h"
#include "live/echo_commune.h"

namespace live::echo_commune {

std::string build_context_blocks(std::string_view agent_id) {
  std::string blocks = "CURRENT_LIVE_CONTEXT:\n";
  auto live = live::context::read_utf8_file(live::context::live_context_path(agent_id));
  blocks += live ? *live : std::string("(none — first commune)");
  auto repos = common::vellary::derive_current_repo_names();
  if (repos.empty()) return blocks;
  auto project =
      live::context::read_utf8_file(live::context::project_context_path(repos.front(), agent_id));
  if (project) blocks += "\n\nCURRENT_PROJECT_CONTEXT:\n" + *project;
  return blocks;
}

}  // namespace live::echo_commune
