#include "live/wrapper/orphan.h"

#include "common/child_argv.h"
#include "common/git.h"
#include "common/id_validate.h"
#include "common/time.h"
#include "common/types.h"
#include "common/vellary/liveness.h"
#include "common/vellary/paths.h"
#include "live/signoff.h"
#include "common/test_overrides.h"
#include "live/wrapper.h"

namespace live::wrapper::orphan {
namespace fs = std::filesystem;
namespace types = common::types;

namespace {

// Waits `secs`, ending early when the wrapper is asked to stop; false then.
bool grace_wait(uint64_t secs) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(secs);
  while (std::chrono::steady_clock::now() < end) {
    if (!common::process::wait_unless_stopped({}, end)) return false;
  }
  return !common::process::stop_requested();
}

void run_summariser(WrapperState& state) {
  auto uuid = read_self_session_uuid_from_info(state.self_id());
  if (!uuid) {
    state.log().line(
        "[ECHO-FIRE] orphan-path: no Self info.json.session_id; skipping echo-commune");
    return;
  }
  // Only a uuid may reach the summariser's command line (it names a file).
  if (!common::id_validate::is_uuid_shape(*uuid)) {
    state.log().line(
        "[ECHO-FIRE] orphan-path: Self info.json.session_id is not a uuid; skipping "
        "echo-commune");
    return;
  }
  auto args = common::child_argv::build_orphan_fire_args(*uuid, state.self_id(), state.psyche_id());
  state.log().line("[ECHO-FIRE] orphan-path: spawning _echo-commune --force (no timeout)");
  std::string words;
  for (const auto& a : args) words += " " + a;
  state.log().line("[ECHO-FIRE] orphan-path:" + words);
  auto outcome = dispatch_orphan_fire(state.exe(), args);
  if (const auto* done = std::get_if<Captured>(&outcome)) {
    state.log().line("[ECHO-FIRE] orphan-path: exit=" + std::to_string(done->exit_code) +
                     " stdout_bytes=" + std::to_string(done->stdout_bytes) +
                     " stderr_bytes=" + std::to_string(done->stderr_bytes));
  } else {
    state.log().line("[ECHO-FIRE] orphan-path: spawn FAILED: " +
                     std::get<SpawnFailed>(outcome).error);
  }
}

}  // namespace

bool self_is_gone(std::string_view self_id) {
  // A listener restarted between two polls (ListenerGone) is no end of the
  // Self, nor is a record that does not read.
  auto now = common::vellary::liveness(common::vellary::perch_dir(self_id));
  return now == common::vellary::Liveness::NotReady ||
         now == common::vellary::Liveness::SessionEnded;
}

std::optional<std::string> read_self_session_uuid_from_info(std::string_view self_id) {
  auto info = types::read_info_at(common::vellary::perch_dir(self_id));
  if (!info || info->session_id.empty()) return std::nullopt;
  return info->session_id;
}

DispatchOutcome dispatch_orphan_fire(const fs::path& exe, const std::vector<std::string>& args) {
  // `run_child` passes a stop of the wrapper on to the summariser.
  auto out = run_child(common::process::command(exe.string(), args));
  if (!out) return SpawnFailed{out.error().message()};
  return Captured{out->status.code, out->out.size(), out->err.size()};
}

bool check_orphan(WrapperState& state) {
  if (!self_is_gone(state.self_id())) return false;
  run_summariser(state);
  state.log().line(
      "Self parent session is gone (orphan detected via parent_pid), entering grace period "
      "before INIT_SIGNOFF");
  if (!grace_wait(common::test_overrides::orphan_grace_secs())) return false;
  if (!self_is_gone(state.self_id())) {
    state.log().line("Self parent recovered during grace period, continuing normally");
    return false;
  }
  state.log().line("Self parent confirmed gone after grace period, delivering INIT_SIGNOFF");
  std::string timestamp = common::time::format_local_offset(common::time::now_epoch_secs());
  std::string envelope = live::signoff::compose_init_signoff_payload(
      state.self_id(), timestamp, common::git::stamp(), std::nullopt);
  // The psyche takes its final session here: an envelope left in its spool
  // would only be discarded by the next wrapper's drain.
  if (common::vellary::is_ready(state.psyche_id())) state.psyche().final_session(envelope);
  return true;
}

}  // namespace live::wrapper::orphan
