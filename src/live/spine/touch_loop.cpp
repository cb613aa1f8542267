// The Touch: every scan, each flat psyche perch that is `ready` while no
// wrapper of its agent runs is reported to the Spine, once until it is seen
// alive again. The wrapper's pid file bridges the moments between two inner
// polls, so a psyche whose poll is down for a moment is not reported.

#include <set>

#include "common/delivery.h"
#include "common/id_validate.h"
#include "common/process.h"
#include "common/types.h"
#include "common/vellary/home.h"
#include "common/vellary/liveness.h"
#include "common/vellary/names.h"
#include "live/spine.h"
#include "live/spine/runner.h"
#include "common/test_overrides.h"
#include "live/wrapper/wrapper_process.h"

namespace live::spine {
namespace fs = std::filesystem;

namespace {


// The ids of the flat psyche perches that are up.
std::vector<std::string> ready_psyches() {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(common::vellary::vellary_dir(), ec), end; !ec && it != end;
       it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!common::vellary::is_psyche_id(name) || !common::id_validate::validate_id(name)) continue;
    if (!common::vellary::is_ready_at(it->path())) continue;
    auto info = common::types::read_info_at(it->path());
    if (!info || info->state != common::types::PerchState::Psyche) continue;
    out.push_back(std::move(name));
  }
  return out;
}

}  // namespace

int run_touch_wrapper(const std::string& spine_id, const std::string& touch_id) {
  for (const auto& id : {spine_id, touch_id}) {
    if (!common::id_validate::validate_id(id)) {
      std::fprintf(stderr, "%s\n", common::id_validate::invalid_id_line(id).c_str());
      return 1;
    }
  }
  auto runner = Runner::start(touch_id, common::types::PerchState::Touch, "touch-" + spine_id);
  if (!runner) {
    std::fprintf(stderr, "%s\n", runner.error().c_str());
    return 1;
  }
  auto scan = std::chrono::seconds(common::test_overrides::touch_scan_secs());
  runner->log("touch started spine=" + spine_id + " scan=" + std::to_string(scan.count()) + "s");
  std::set<std::string> reported;
  do {
    for (const auto& psyche : ready_psyches()) {
      std::string agent = common::vellary::self_id_of(psyche).value_or("");
      if (!common::id_validate::validate_id(agent)) continue;
      if (live::wrapper::running_wrapper(agent)) {
        if (reported.erase(psyche)) runner->log(psyche + " alive again");
        continue;
      }
      if (!reported.insert(psyche).second) continue;
      runner->log(psyche + " is ready but no wrapper of " + agent + " runs: notifying " + spine_id);
      common::delivery::deliver_body(spine_id, touch_id, std::string(DEATH_MARKER) + psyche);
    }
  } while (runner->wait(scan));
  runner->finish(common::process::stop_requested() ? "stop signal" : "ready file gone");
  return 0;
}

}  // namespace live::spine
