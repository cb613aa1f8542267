// The agent a command of the `live` group is about.

#include "common/id_validate.h"
#include "live/subcommands.h"
#include "vell/perches.h"

namespace live::subcommands {

std::expected<std::string, std::string> resolve_self_id(const std::optional<std::string>& given) {
  std::optional<std::string> id = given ? given : vell::perches::current_perch_id();
  if (!id) return std::unexpected(std::string("NO_PERCH: no active perch belongs to this session"));
  if (!common::id_validate::validate_id(*id)) {
    return std::unexpected(common::id_validate::invalid_id_line(*id));
  }
  return *id;
}

}  // namespace live::subcommands
