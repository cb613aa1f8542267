// The Spine: keeps its Touch running and acts on the death notices in its
// spool, bringing a psyche's wrapper back once per restart window, else
// stopping the psyche and telling its Self.

#include <unistd.h>

#include <algorithm>
#include <map>

#include "common/child_argv.h"
#include "common/delivery.h"
#include "common/id_validate.h"
#include "common/proc.h"
#include "common/process.h"
#include "common/spool.h"
#include "common/vellary/home.h"
#include "common/vellary/liveness.h"
#include "common/vellary/names.h"
#include "common/vellary/paths.h"
#include "common/vellary/perch_life.h"
#include "common/wait.h"
#include "live/context.h"
#include "live/spine.h"
#include "live/spine/runner.h"
#include "common/test_overrides.h"
#include "live/wrapper/wrapper_process.h"

namespace live::spine {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto TICK = 2s;
constexpr std::string_view PID_FILE_PREFIX = ".psyche-wrapper-";
constexpr std::string_view PID_FILE_SUFFIX = ".pid";

class Spine {
 public:
  Spine(Runner& runner, std::string touch_id)
      : r_(runner), touch_id_(std::move(touch_id)),
        window_(std::chrono::seconds(common::test_overrides::spine_restart_secs())) {}

  void tick() {
    std::erase_if(children_, [](pid_t pid) { return common::process::reap_if_exited(pid); });
    keep_touch();
    note_periods();
    auto drained = common::spool::drain_non_deferred_with_metadata(r_.perch_id(),
                                                                   common::vellary::vellary_dir());
    if (!drained) return;
    for (const auto& message : *drained) {
      if (auto psyche = extract_psyche_dead_id(message.body)) {
        on_notice(std::string(*psyche));
      } else {
        r_.log("message from " + message.from_id + " is no death notice; dropped");
      }
    }
  }

  // SIGTERM to the Touch, which ends it through its own clean-up. A stop
  // signal that comes meanwhile stays blocked: the Spine is ending already.
  void stop_touch() {
    if (touch_ <= 0) return;
    // Our child, not reaped yet: the pidfd can name no other process.
    auto touch = common::proc::Pidfd::open(static_cast<uint32_t>(touch_));
    common::process::signal_child_group(static_cast<uint64_t>(touch_), SIGTERM);
    auto end = Clock::now() + 5s;
    while (!common::process::reap_if_exited(touch_)) {
      if (Clock::now() >= end) {
        common::process::signal_child_group(static_cast<uint64_t>(touch_), SIGKILL);
        end = Clock::now() + 5s;
      }
      // Its end wakes the wait; without a pidfd it is looked for every 50 ms.
      pollfd ended{touch.get(), POLLIN, 0};
      (void)common::wait::until({&ended, touch.valid() ? 1u : 0u},
                                touch.valid() ? end : std::min(end, Clock::now() + 50ms));
    }
    r_.log("touch pid=" + std::to_string(touch_) + " ended");
    touch_ = -1;
  }

 private:
  pid_t start_detached(std::vector<std::string> args) {
    auto pid = spawn_self_detached(std::move(args));
    if (!pid) {
      r_.log("start failed: " + pid.error());
      return -1;
    }
    return *pid;
  }

  void keep_touch() {
    if (touch_ > 0 && !common::process::reap_if_exited(touch_)) return;
    if (touch_ > 0) r_.log("touch pid=" + std::to_string(touch_) + " ended; starting it again");
    touch_ = start_detached(common::child_argv::touch_wrapper_argv(r_.perch_id(), touch_id_));
    if (touch_ > 0) r_.log("touch started pid=" + std::to_string(touch_));
  }

  // The period of each running wrapper, for the day it has to be restarted.
  void note_periods() {
    std::error_code ec;
    for (fs::directory_iterator it(common::vellary::status_dir(), ec), end; !ec && it != end;
         it.increment(ec)) {
      std::string name = it->path().filename().string();
      if (!name.starts_with(PID_FILE_PREFIX) || !name.ends_with(PID_FILE_SUFFIX)) continue;
      std::string agent = name.substr(PID_FILE_PREFIX.size(), name.size() - PID_FILE_PREFIX.size() -
                                                                  PID_FILE_SUFFIX.size());
      if (!common::id_validate::validate_id(agent)) continue;
      auto pid = live::wrapper::running_wrapper(agent);
      if (!pid) continue;
      if (auto period = live::wrapper::wrapper_period(*pid, agent)) periods_[agent] = *period;
    }
  }

  void on_notice(const std::string& psyche) {
    if (!common::vellary::is_psyche_id(psyche)) {
      r_.log("notice for " + psyche + ", which is no psyche; ignored");
      return;
    }
    std::string agent = common::vellary::self_id_of(psyche).value_or("");
    if (!common::id_validate::validate_id(agent)) return;
    if (auto wrapper = live::wrapper::running_wrapper(agent)) {
      r_.log("notice for " + psyche + ", but its wrapper runs (pid " + std::to_string(*wrapper) +
             "); ignored");
      return;
    }
    // A restart resumes the session that the dead wrapper's run may still hold.
    live::wrapper::end_dead_wrapper_session(agent);
    if (!common::vellary::is_ready(psyche)) {
      r_.log("notice for " + psyche + ", which is stopped already; ignored");
      return;
    }
    bool online = common::vellary::is_perch_online(agent);
    auto last = restarted_.find(psyche);
    bool within_window = last != restarted_.end() && Clock::now() - last->second < window_;
    if (online && !within_window && restart(agent, psyche)) return;
    std::string why = !online        ? agent + " is offline"
                      : within_window ? "restarted within the window"
                                      : "restart failed";
    (void)common::vellary::soft_stop_perch(common::vellary::perch_dir(psyche));
    common::delivery::deliver_body(
        agent, r_.perch_id(),
        std::string(DEATH_MARKER) + psyche + " (run \"$VELL\" live revive -- \"" + agent + "\")");
    r_.log(psyche + " soft-stopped and " + agent + " told (" + why + ")");
  }

  // A new wrapper on the psyche's own session: its hand-over record, which
  // the dead wrapper left, names it.
  bool restart(const std::string& agent, const std::string& psyche) {
    if (end_poll_of(psyche)) r_.log("ended the stray poll of " + psyche);
    auto status = live::context::read_psyche_status(agent);
    uint32_t gen = status ? status->generation : 1;
    std::string name = status && !status->session_name.empty()
                           ? status->session_name
                           : psyche + "-g" + std::to_string(gen);
    auto known = periods_.find(agent);
    uint64_t period = known != periods_.end() ? known->second : live::wrapper::DEFAULT_PERIOD_SECS;
    live::wrapper::WrapperLaunch launch{agent, period, gen, name, true, std::nullopt};
    auto pid = live::wrapper::spawn_wrapper(launch);
    if (!pid) {
      r_.log("cannot restart the wrapper of " + agent + ": " + pid.error());
      return false;
    }
    children_.push_back(*pid);
    restarted_[psyche] = Clock::now();
    r_.log("restarted the wrapper of " + agent + " pid=" + std::to_string(*pid) + " gen=" +
           std::to_string(gen) + " period=" + std::to_string(period));
    return true;
  }

  Runner& r_;
  std::string touch_id_;
  Clock::duration window_;
  pid_t touch_ = -1;
  std::vector<pid_t> children_;  // restarted wrappers, reaped when they end
  std::map<std::string, Clock::time_point> restarted_;
  std::map<std::string, uint64_t> periods_;
};

}  // namespace

int run_spine_wrapper(const std::string& spine_id, const std::string& touch_id) {
  for (const auto& id : {spine_id, touch_id}) {
    if (!common::id_validate::validate_id(id)) {
      std::fprintf(stderr, "%s\n", common::id_validate::invalid_id_line(id).c_str());
      return 1;
    }
  }
  if (auto other = running_spine(spine_id); other && *other != static_cast<uint32_t>(::getpid())) {
    std::fprintf(stderr, "SPINE_RUNNING: Spine %s already runs (pid %u)\n", spine_id.c_str(),
                 *other);
    return 1;
  }
  auto runner = Runner::start(spine_id, common::types::PerchState::Spine, "spine-" + spine_id);
  if (!runner) {
    std::fprintf(stderr, "%s\n", runner.error().c_str());
    return 1;
  }
  runner->log("spine started touch=" + touch_id);
  Spine spine(*runner, touch_id);
  do {
    spine.tick();
  } while (runner->wait(TICK));
  spine.stop_touch();
  runner->finish(common::process::stop_requested() ? "stop signal" : "ready file gone");
  return 0;
}

}  // namespace live::spine
