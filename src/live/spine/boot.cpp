// `live boot-spine ID`: starts the Spine of ID unless one runs.

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "common/child_argv.h"
#include "common/id_validate.h"
#include "common/proc.h"
#include "common/process.h"
#include "common/vellary/liveness.h"
#include "common/vellary/paths.h"
#include "common/wait.h"
#include "live/spine.h"
#include "live/spine/runner.h"

namespace live::spine {
using namespace std::chrono_literals;

int run_boot_spine(const std::string& id) {
  std::string touch = id + "-touch";
  for (const auto& each : {id, touch}) {
    if (!common::id_validate::validate_id(each)) {
      std::fprintf(stderr, "%s\n", common::id_validate::invalid_id_line(each).c_str());
      return 1;
    }
  }
  if (auto pid = running_spine(id)) {
    std::printf("Spine %s already running (pid %u)\n", id.c_str(), *pid);
    return 0;
  }
  auto pid = spawn_self_detached(common::child_argv::spine_wrapper_argv(id, touch));
  if (!pid) {
    std::fprintf(stderr, "START_FAILED: cannot start the Spine %s: %s\n", id.c_str(),
                 pid.error().c_str());
    return 1;
  }
  // Until its perch names it, a second boot-spine could not tell that it
  // runs; until its `ready` is there, a stop (removing it) could come before
  // the Spine writes it and be undone.
  // Both are files of its perch's folder, and its end is told by a pidfd:
  // each wakes a look. Without the folder's watch or the pidfd, a look comes
  // every 20 ms as well.
  using Clock = std::chrono::steady_clock;
  auto end = Clock::now() + 5s;
  // Our child, not reaped yet: the pidfd can name no other process.
  auto spine = common::proc::Pidfd::open(static_cast<uint32_t>(*pid));
  auto perch = common::wait::FolderWatch::open(common::vellary::perch_dir(id));
  for (;;) {
    perch.rearm();
    if (running_spine(id) == static_cast<uint32_t>(*pid) && common::vellary::is_ready(id)) break;
    if (common::process::reap_if_exited(*pid)) {
      std::fprintf(stderr, "START_FAILED: the Spine %s ended at once\n", id.c_str());
      return 1;
    }
    if (Clock::now() >= end) break;
    pollfd fds[2];
    size_t n = 0;
    if (spine.valid()) fds[n++] = {spine.get(), POLLIN, 0};
    if (perch.valid()) fds[n++] = {perch.fd(), POLLIN, 0};
    (void)common::wait::until({fds, n}, n == 2 ? end : std::min(end, Clock::now() + 20ms));
  }
  std::printf("Started Spine %s (touch %s, pid %d)\n", id.c_str(), touch.c_str(), *pid);
  return 0;
}

}  // namespace live::spine
