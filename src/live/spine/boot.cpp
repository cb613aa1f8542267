// `live boot-spine ID`: starts the Spine of ID unless one runs.

#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "common/child_argv.h"
#include "common/id_validate.h"
#include "common/process.h"
#include "common/vellary.h"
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
  auto end = std::chrono::steady_clock::now() + 5s;
  while (running_spine(id) != static_cast<uint32_t>(*pid) || !common::vellary::is_ready(id)) {
    if (common::process::reap_if_exited(*pid)) {
      std::fprintf(stderr, "START_FAILED: the Spine %s ended at once\n", id.c_str());
      return 1;
    }
    if (std::chrono::steady_clock::now() >= end) break;
    ::usleep(20'000);
  }
  std::printf("Started Spine %s (touch %s, pid %d)\n", id.c_str(), touch.c_str(), *pid);
  return 0;
}

}  // namespace live::spine
