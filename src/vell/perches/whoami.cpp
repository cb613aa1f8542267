#include <cstdio>

#include "common/env.h"
#include "common/hook_output.h"
#include "vell/perches.h"

namespace vell::perches {

int whoami() {
  // The session id Claude Code exported is the surest key; without one, the
  // perch is found through the Claude Code process this shell runs under.
  std::optional<std::string> id;
  if (auto session = common::env::get_non_empty("VELL_SESSION_ID")) {
    id = common::hook_output::find_perch_by_session(*session);
  } else {
    id = common::hook_output::find_perch_by_parent_pid();
  }
  if (!id) {
    std::fprintf(stderr, "NO_PERCH: no active perch belongs to this session\n");
    return 1;
  }
  std::printf("%s\n", id->c_str());
  return 0;
}

}  // namespace vell::perches
