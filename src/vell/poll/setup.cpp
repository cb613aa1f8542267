#include <cstdio>

#include "common/id_validate.h"
#include "common/types.h"
#include "common/vellary/perch_life.h"
#include "vell/poll.h"

namespace vell::poll {

int run_setup(const SetupOptions& options) {
  if (!common::id_validate::validate_id(options.id)) {
    std::fprintf(stderr, "%s\n", common::id_validate::invalid_id_line(options.id).c_str());
    return 1;
  }
  // No process listens after setup returns: "BUSY" keeps the perch counted
  // as up, and senders spool for it until a poll binds its listener.
  auto done = common::vellary::set_up_perch(options.id, options.mode,
                                            common::types::PidValue::text("BUSY"),
                                            common::types::PerchState::Listener, std::nullopt);
  if (!done) {
    std::fprintf(stderr, "%s\n", done.error().c_str());
    return 1;
  }
  std::printf("Registered perch %s (%s)\n", options.id.c_str(), options.mode.c_str());
  return 0;
}

}  // namespace vell::poll
