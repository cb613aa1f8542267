// The hand-off: the wrapper gives its session to a wrapper of another
// installed executable and steps aside without clean-up, so that the psyche
// never notices.

#include <unistd.h>

#include "common/child_argv.h"
#include "common/env.h"
#include "common/handoff.h"
#include "common/process.h"
#include "live/wrapper.h"
#include "live/wrapper/lifecycle.h"
#include "live/wrapper/wrapper_process.h"
#include "live/wrapper_state.h"

namespace live::wrapper {
namespace ws = live::wrapper_state;

bool started_by_handoff() {
  return common::env::get(common::handoff::WRAPPER_HANDOFF_ENV) == std::optional<std::string>("1");
}

void WrapperState::perform_wrapper_handoff(const std::filesystem::path& target) {
  // The record is whole on disk before the successor can look for it.
  ws::WrapperHandoffState record{session_uuid, gen, lifecycle::instant_to_epoch(last_fresh_launch)};
  if (auto written = ws::write_wrapper_state(psyche_id, record); !written) {
    log("HANDOFF wrapper: state write failed: " + written.error().message());
  }
  // The configured period: a pending one-shot override was this wrapper's.
  auto cmd = common::process::command(
      target.string(), common::child_argv::psyche_wrapper_argv(self_id, period, gen, session_name));
  cmd.env = {{common::handoff::WRAPPER_HANDOFF_ENV, "1"}};
  auto pid = common::process::spawn_detached(cmd);
  if (!pid) {
    log("HANDOFF wrapper: spawn_detached returned err");
    return;
  }
  auto pid_file = ws::psyche_wrapper_pid_file(self_id);
  if (auto written = live::wrapper::write_wrapper_pid_file(self_id, *pid); !written) {
    log("HANDOFF wrapper: failed to update pid file " + pid_file.string() + ": " +
        written.error().message());
  }
  log("HANDOFF wrapper: new pid=" + std::to_string(*pid) + ", exiting");
  // No clean-up: it would soft-stop the perch that the successor carries on.
  ::_exit(0);
}

}  // namespace live::wrapper
