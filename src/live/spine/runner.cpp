#include "live/spine/runner.h"

#include <unistd.h>

#include <algorithm>

#include "common/file.h"
#include "common/proc.h"
#include "common/process.h"
#include "common/time.h"
#include "common/try.h"
#include "common/vellary/home.h"
#include "common/vellary/liveness.h"
#include "common/vellary/paths.h"
#include "common/vellary/perch_life.h"
#include "common/wait.h"

namespace live::spine {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::expected<pid_t, std::string> spawn_self_detached(std::vector<std::string> args,
                                                      common::process::EnvPairs env) {
  auto cmd = common::process::command(common::proc::current_exe().string(), std::move(args));
  cmd.env = std::move(env);
  cmd.env_remove = {"VELL_SESSION_ID"};
  auto pid = common::process::spawn_detached(cmd);
  if (!pid) return std::unexpected(pid.error().message());
  return *pid;
}

std::expected<Runner, std::string> Runner::start(std::string perch_id,
                                                 common::types::PerchState state,
                                                 const std::string& log_name) {
  Runner r;
  r.mask_ = common::process::catch_stop_signals();
  fs::path dir = common::vellary::zek_home() / "logs";
  (void)common::file::create_private_dirs(dir);
  r.log_path_ = dir / (log_name + ".log");
  auto pid = common::types::PidValue::number(static_cast<uint32_t>(::getpid()));
  TRY(common::vellary::set_up_perch(perch_id, "listen", pid, state, std::nullopt));
  r.perch_id_ = std::move(perch_id);
  return r;
}

void Runner::log(std::string_view message) const {
  common::file::append_private_log(
      log_path_, "[" + common::time::format_local_offset(common::time::now_epoch_secs()) + "] " +
                     std::string(message) + "\n");
}

bool Runner::should_run() const {
  if (common::process::stop_requested()) return false;
  return common::vellary::is_ready(perch_id_);
}

bool Runner::wait(std::chrono::milliseconds span) const {
  auto end = std::chrono::steady_clock::now() + span;
  while (should_run()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left <= 0ms) return true;
    auto step = std::min<std::chrono::milliseconds>(left, 1000ms);
    // The stop signals are blocked except inside this wait, so none can come
    // between the check above and the wait.
    (void)common::wait::until({}, std::chrono::steady_clock::now() + step, &mask_);
  }
  return false;
}

void Runner::finish(std::string_view why) const {
  (void)common::vellary::soft_stop_perch(common::vellary::perch_dir(perch_id_));
  log("exiting: " + std::string(why));
}

}  // namespace live::spine
