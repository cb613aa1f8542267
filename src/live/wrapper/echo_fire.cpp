// The echo-commune gate and the detached summariser start.

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>

#include "common/child_argv.h"
#include "common/id_validate.h"
#include "common/types.h"
#include "common/vellary/paths.h"
#include "common/test_overrides.h"
#include "live/wrapper.h"
#include "live/wrapper/echo_fire.h"

namespace live::wrapper {
namespace echo_fire {

using std::chrono::seconds;

std::optional<seconds> sentinel_age(const std::filesystem::path& sentinel) {
  struct statx st {};
  if (::statx(AT_FDCWD, sentinel.c_str(), 0, STATX_BTIME | STATX_MTIME, &st) != 0) {
    return std::nullopt;
  }
  // Not every file system keeps a birth time; the idle hook writes the
  // sentinel afresh, so its modification time is the same moment there.
  const statx_timestamp& born = (st.stx_mask & STATX_BTIME) ? st.stx_btime : st.stx_mtime;
  if (!(st.stx_mask & (STATX_BTIME | STATX_MTIME))) return std::nullopt;
  // The fine clock: time() reads the coarse one, which can be a tick behind
  // a file's fine-grained stamp, and a sentinel made that moment would count
  // as born in the future.
  timespec clock{};
  ::clock_gettime(CLOCK_REALTIME, &clock);
  int64_t now = static_cast<int64_t>(clock.tv_sec);
  if (born.tv_sec > now) return seconds::max();
  return seconds(now - born.tv_sec);
}

EchoFireDecision echo_fire_decision(const std::filesystem::path& sentinel, seconds window) {
  struct stat st {};
  if (::stat(sentinel.c_str(), &st) != 0) return {EchoFireDecision::Kind::SkipNoSentinel};
  auto age = sentinel_age(sentinel);
  if (!age || *age >= window) return {EchoFireDecision::Kind::Fire};
  return {EchoFireDecision::Kind::SkipSentinelFresh, window - *age};
}

bool should_fire(const std::filesystem::path& sentinel, seconds window) {
  return echo_fire_decision(sentinel, window).kind == EchoFireDecision::Kind::Fire;
}

uint64_t short_pulse_secs(seconds remaining, uint64_t period) {
  uint64_t secs = remaining.count() < 0 ? 0 : static_cast<uint64_t>(remaining.count());
  secs = std::max(secs, OVERRIDE_FLOOR_SECS);
  if (period > 0) secs = std::min(secs, period);
  return secs;
}

}  // namespace echo_fire

void WrapperState::fire_echo_commune_if_due() {
  using echo_fire::EchoFireDecision;
  auto sentinel = common::vellary::more_done_file(psyche_id_);
  auto window = std::chrono::seconds(common::test_overrides::echo_window_secs());
  auto decision = echo_fire::echo_fire_decision(sentinel, window);
  if (decision.kind == EchoFireDecision::Kind::SkipNoSentinel) return;
  if (decision.kind == EchoFireDecision::Kind::SkipSentinelFresh) {
    override_next_pulse(echo_fire::short_pulse_secs(decision.remaining, period_));
    return;
  }
  // The summariser reads the Self's current transcript, named by the session
  // id its perch records; nothing but a uuid may reach its command line.
  auto info = common::types::read_info_at(common::vellary::perch_dir(self_id_));
  std::string uuid = info ? info->session_id : "";
  // One fire per sentinel: the next idle notification writes a new one.
  std::error_code ec;
  std::filesystem::remove(sentinel, ec);
  if (!common::id_validate::is_uuid_shape(uuid)) {
    log_.line(
        "[ECHO-FIRE] cadence: the Self's session id is not a uuid; sentinel dropped, no fire");
    return;
  }
  log_.line(
      "[ECHO-FIRE] cadence: sentinel reached the window, spawning _echo-commune prior_session=" +
      uuid);
  fire_echo_commune_inner(uuid, false, false);
}

void WrapperState::fire_echo_commune_inner(const std::string& uuid, bool force,
                                           bool forward_to_self) {
  auto args =
      common::child_argv::build_inner_argv(uuid, self_id_, psyche_id_, force, forward_to_self);
  auto pid = common::process::spawn_detached(common::process::command(exe_.string(), args));
  if (!pid) {
    log_.line("[ECHO-FIRE] spawn FAILED: " + pid.error().message());
    return;
  }
  detached_.push_back(*pid);
  std::string words;
  for (const auto& a : args) words += " " + a;
  log_.line("[ECHO-FIRE] started pid=" + std::to_string(*pid) + ":" + words);
}

void WrapperState::fire_echo_commune_force(const std::string& prior_uuid, bool forward_to_self,
                                           const std::string& source) {
  log_.line("[FIRE-EC] spawning _echo-commune --force prior_session=" + prior_uuid +
            " forward_to_self=" + (forward_to_self ? "true" : "false") + " source=" + source);
  fire_echo_commune_inner(prior_uuid, true, forward_to_self);
}

}  // namespace live::wrapper
