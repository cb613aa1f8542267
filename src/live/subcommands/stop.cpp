// `live stop`: a live agent taken offline, its psyche with it.

#include <signal.h>

#include <cstdio>

#include "common/proc.h"
#include "common/types.h"
#include "common/vellary/enumerate.h"
#include "common/vellary/names.h"
#include "common/vellary/paths.h"
#include "common/vellary/perch_life.h"
#include "live/subcommands.h"
#include "live/wrapper/wrapper_process.h"

namespace live::subcommands {
namespace {

namespace vellary = common::vellary;

int stop_agent(const std::string& id, const vell::perches::PollMatcher& is_poll_of) {
  (void)vellary::soft_stop_perch(vellary::perch_dir(vellary::psyche_id_of(id)));
  // Without its `ready` the wrapper would end only after its next delivery
  // or pulse; the signal ends it now, and only if it is still the wrapper.
  if (auto pid = live::wrapper::running_wrapper(id)) {
    common::proc::signal_if_ours(static_cast<uint32_t>(*pid), SIGTERM,
                                 live::wrapper::wrapper_of(id));
  } else {
    live::wrapper::end_dead_wrapper_session(id);
  }
  return vell::perches::stop({id, false}, is_poll_of);
}

}  // namespace

int run_stop(const std::optional<std::string>& given, bool all,
             const vell::perches::PollMatcher& is_poll_of) {
  if (all) {
    int status = 0;
    for (const auto& entry : vellary::enumerate_perches()) {
      if (entry.info.state != common::types::PerchState::Live) continue;
      if (stop_agent(entry.id, is_poll_of) != 0) status = 1;
    }
    return status;
  }
  auto id = vell::perches::resolve_self_id(given);
  if (!id) {
    std::fprintf(stderr, "%s\n", id.error().c_str());
    return 1;
  }
  auto info = common::types::read_info_at(vellary::perch_dir(*id));
  if (!info) {
    std::fprintf(stderr, "NO_PERCH: %s\n", id->c_str());
    return 1;
  }
  if (info->state != common::types::PerchState::Live) {
    std::fprintf(stderr, "NOT_LIVE: %s is not a live agent\n", id->c_str());
    return 1;
  }
  return stop_agent(*id, is_poll_of);
}

}  // namespace live::subcommands
