// `live list` and `live list-psyches`.

#include <cstdio>

#include "common/types.h"
#include "common/vellary/enumerate.h"
#include "common/vellary/names.h"
#include "live/context.h"
#include "live/subcommands.h"
#include "live/wrapper/wrapper_process.h"

namespace live::subcommands {

// `options` is a copy, so setting the flag here leaves the caller's own untouched; the other
// settings reach the shared listing as given.
int run_list(vell::perches::ListOptions options) {
  options.live_only = true;
  return vell::perches::list(options);
}

int run_list_psyches() {
  for (const auto& entry : common::vellary::enumerate_perches()) {
    if (entry.info.state != common::types::PerchState::Psyche) continue;
    auto self_id = common::vellary::self_id_of(entry.id);
    // Status and wrapper are both looked up by the Self's id, so a perch whose id yields none is
    // passed over.
    if (!self_id) continue;
    auto status = live::context::read_psyche_status(*self_id);
    auto wrapper = live::wrapper::running_wrapper(*self_id);
    // The string made by `to_string` lives until the whole `printf` call ends, so its `c_str()`
    // stays valid.
    std::printf("PSYCHE:%s gen=%u wrapper=%s\n", entry.id.c_str(), status ? status->generation : 0u,
                wrapper ? std::to_string(*wrapper).c_str() : "none");
  }
  return 0;
}

}  // namespace live::subcommands
