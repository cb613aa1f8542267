// The wrapper's children. Each child the loop waits for runs through
// `run_child`; a stop of the wrapper (SIGTERM or SIGINT, taken by
// `common::process::catch_stop_signals_passing_on`) passes SIGTERM on to that
// child's process group (the inner poll then drops its listener cleanly,
// `claude` ends), and the loop ends at its next check.

#include "common/proc.h"
#include "common/try.h"
#include "common/types.h"
#include "common/vellary/paths.h"
#include "live/wrapper.h"
#include "live/wrapper/orphan.h"

namespace live::wrapper {

SelfWatch::SelfWatch(const std::string& self_id) {
  auto self = common::types::read_info_at(common::vellary::perch_dir(self_id));
  session_ = common::proc::watch_process(self && self->parent_pid ? *self->parent_pid : 0);
  watch_.fd = session_.get();
  watch_.ended = [self_id] { return orphan::self_is_gone(self_id); };
}

std::expected<common::process::Output, common::process::Error> run_child(
    const common::process::Command& cmd, const common::process::Watch* watch) {
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (cmd.time_limit) deadline = std::chrono::steady_clock::now() + *cmd.time_limit;
  TRY_ASSIGN(auto child, common::process::Child::start(cmd));
  common::process::PassStopTo pass(child.pid());
  return child.communicate(deadline, nullptr, watch);
}

}  // namespace live::wrapper
