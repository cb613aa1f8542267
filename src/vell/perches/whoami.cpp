#include <cstdio>

#include "common/env.h"
#include "vell/perches.h"

namespace vell::perches {

std::optional<std::string> current_perch_id() {
  // The session id Claude Code exported is the surest key; without one, the
  // perch is found through the Claude Code process this shell runs under.
  if (auto session = common::env::get_non_empty("VELL_SESSION_ID")) {
    return find_perch_by_session(*session);
  }
  return find_perch_by_parent_pid();
}

int whoami() {
  auto id = current_perch_id();
  if (!id) {
    std::fprintf(stderr, "NO_PERCH: no active perch belongs to this session\n");
    return 1;
  }
  std::printf("%s\n", id->c_str());
  return 0;
}

}  // namespace vell::perches
