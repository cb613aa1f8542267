#include <cstdio>

#include "common/env.h"
#include "common/id_validate.h"
#include "vell/perches.h"

namespace vell::perches {

std::optional<std::string> current_perch_id(SessionUse use) {
  // The session id Claude Code exported is the surest key; without one, the
  // perch is found through the Claude Code process this shell runs under.
  if (auto session = common::env::get_non_empty("VELL_SESSION_ID")) {
    if (use == SessionUse::Claim) return find_perch_by_session(*session);
    if (auto perch = find_perch_holding_session(*session)) return perch;
  }
  return find_perch_by_parent_pid();
}

std::expected<std::string, std::string> resolve_self_id(const std::optional<std::string>& given) {
  std::optional<std::string> id = given ? given : current_perch_id();
  if (!id) return std::unexpected(std::string(NO_PERCH_LINE));
  if (!common::id_validate::validate_id(*id)) {
    return std::unexpected(common::id_validate::invalid_id_line(*id));
  }
  return *id;
}

int whoami() {
  auto id = current_perch_id();
  if (!id) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(NO_PERCH_LINE.size()), NO_PERCH_LINE.data());
    return 1;
  }
  std::printf("%s\n", id->c_str());
  return 0;
}

}  // namespace vell::perches
