// `live start`, `live revive` and `reboot`: the start sequence of a live
// agent, from its Self's perch to the boot row of its psyche's session.

#include "live/start.h"

#include <cstdio>

#include "common/agent_ids.h"
#include "common/console.h"
#include "common/file.h"
#include "common/id_validate.h"
#include "common/proc.h"
#include "common/time.h"
#include "common/try.h"
#include "common/types.h"
#include "common/vellary/enumerate.h"
#include "common/vellary/home.h"
#include "common/vellary/names.h"
#include "common/vellary/paths.h"
#include "common/vellary/perch_life.h"
#include "live/context.h"
#include "live/wrapper/wrapper_process.h"
#include "live/wrapper_state.h"
#include "vell/perches.h"

namespace live::start {
namespace fs = std::filesystem;
namespace vellary = common::vellary;
using common::types::PerchState;
using common::types::PidValue;

namespace {

// Long enough for a revive to wait out the wrapper it ends and the boot row.
constexpr std::chrono::milliseconds START_LOCK_WAIT{30000};

using Result = std::expected<std::vector<std::string>, std::string>;

std::unexpected<std::string> failed(std::string_view id, const std::string& why) {
  return std::unexpected("START_FAILED: " + std::string(id) + ": " + why);
}

common::agent_ids::BumpSource source_of(StartKind kind) {
  return kind == StartKind::Revive ? common::agent_ids::BumpSource::Revive
                                   : common::agent_ids::BumpSource::Start;
}

// The mode of the perch's earlier record, so that a start keeps it.
std::string mode_of(std::string_view id) {
  auto earlier = common::types::read_info_at(vellary::perch_dir(id));
  return earlier && !earlier->mode.empty() ? earlier->mode : "listen";
}

// Ends every wrapper of `id`; the period of the last one it ended.
std::expected<std::optional<uint64_t>, std::string> end_wrappers(std::string_view id) {
  std::optional<uint64_t> period;
  // More than one can only be a fault, but each is ended; a bound keeps a
  // wrapper that some other start keeps bringing back from holding us here.
  for (int round = 0; round < 4; ++round) {
    auto pid = live::wrapper::running_wrapper(id);
    if (!pid) {
      // One that died unended may have left a `claude` run on the session.
      live::wrapper::end_dead_wrapper_session(id);
      return period;
    }
    if (auto p = live::wrapper::wrapper_period(*pid, id)) period = p;
    if (!live::wrapper::end_wrapper(*pid, id)) {
      return std::unexpected("its wrapper (pid " + std::to_string(*pid) + ") did not end");
    }
  }
  return std::unexpected("its wrappers keep coming back");
}

// Steps after the Self's perch: the psyche's perch, the wrapper, the boot
// row, the status record.
Result start_psyche(const std::string& id, std::optional<uint64_t> period, StartKind kind) {
  const std::string psyche_id = vellary::psyche_id_of(id);
  fs::path psyche_dir = vellary::perch_dir(psyche_id);
  // What a dead session left: the boot row must not be written for it, nor
  // the echo-commune gate fire on its idle mark.
  std::error_code ec;
  fs::remove(live::wrapper_state::wrapper_state_path(psyche_id), ec);
  fs::remove(vellary::more_done_file_at(psyche_dir), ec);
  TRY(vellary::set_up_perch(psyche_id, "listen", PidValue::text("BUSY"), PerchState::Psyche,
                            std::nullopt));

  auto status = live::context::read_psyche_status(id);
  uint32_t gen = !status                            ? 1
                 : status->generation == UINT32_MAX ? UINT32_MAX
                                                    : status->generation + 1;
  std::string session_name = psyche_id + "-g" + std::to_string(gen);
  uint64_t pulse = period.value_or(live::wrapper::DEFAULT_PERIOD_SECS);

  fs::path logs = vellary::zek_home() / "logs";
  std::string log_name = "psyche-" + id + ".log";
  relocate_log_file(logs / log_name, logs / "previous", log_name);

  auto pid = live::wrapper::spawn_wrapper({id, pulse, gen, session_name, false, std::nullopt});
  if (!pid) {
    (void)vellary::soft_stop_perch(psyche_dir);
    return failed(id, pid.error());
  }
  emit_boot_trigger_after_spawn(id, psyche_id);
  live::context::write_psyche_status(
      id, {gen, session_name, common::time::format_local_offset(common::time::now_epoch_secs())});
  common::agent_ids::bump_project_local(id, source_of(kind));
  vellary::sweep_own_orphaned_workers(id);
  return std::vector<std::string>{
      "Started live agent " + id + " (psyche " + psyche_id + ", gen " + std::to_string(gen) +
          ", wrapper pid " + std::to_string(*pid) + ")",
      // The id after "--": one that begins with a dash is no option. The
      // path is quoted where it needs it (a blank in a folder's name).
      "Listen with: " + common::console::shell_word(common::proc::current_exe().string()) +
          " poll --live -- " + id + " listen"};
}

}  // namespace

Result start_live_agent(std::string_view id_view, std::optional<uint64_t> period, StartKind kind) {
  const std::string id(id_view);
  if (!common::id_validate::validate_id(id)) {
    return std::unexpected(common::id_validate::invalid_id_line(id));
  }
  if (vellary::psyche_id_of(id).size() > common::id_validate::MAX_ID_LEN) {
    return std::unexpected(common::id_validate::invalid_id_line(id) +
                           " (its psyche id would be longer than 64 bytes)");
  }
  // Two starts of one agent at once would each find no wrapper and each
  // start one.
  fs::path lock_file = live::wrapper_state::psyche_wrapper_pid_file(id);
  lock_file += ".lock";
  auto lock = common::file::FileLock::acquire(lock_file, START_LOCK_WAIT);
  if (!lock) return failed(id, "another start of it is still running");

  if (kind == StartKind::Revive) {
    (void)vellary::soft_stop_perch(vellary::perch_dir(vellary::psyche_id_of(id)));
    auto ended = end_wrappers(id);
    if (!ended) return failed(id, ended.error());
    if (!period) period = *ended;
  }
  TRY(vellary::set_up_perch(id, mode_of(id), PidValue::text("BUSY"), PerchState::Live,
                            std::nullopt));
  if (auto running = live::wrapper::running_wrapper(id)) {
    common::agent_ids::bump_project_local(id, source_of(kind));
    return std::vector<std::string>{"Live agent " + id + " already running (wrapper pid " +
                                    std::to_string(*running) + ")"};
  }
  return start_psyche(id, period, kind);
}

namespace {

int print_outcome(const Result& result) {
  if (!result) {
    std::fprintf(stderr, "%s\n", result.error().c_str());
    return 1;
  }
  for (const auto& line : *result) std::printf("%s\n", line.c_str());
  std::fflush(stdout);
  return 0;
}

}  // namespace

int run_start(const std::string& id, std::optional<uint64_t> period) {
  return print_outcome(start_live_agent(id, period, StartKind::Start));
}

int run_revive(const std::string& id, std::optional<uint64_t> period) {
  return print_outcome(start_live_agent(id, period, StartKind::Revive));
}

int run_reboot(const std::optional<std::string>& given) {
  auto id = vell::perches::resolve_self_id(given);
  if (!id) {
    std::fprintf(stderr, "%s\n", id.error().c_str());
    return 1;
  }
  auto info = common::types::read_info_at(vellary::perch_dir(*id));
  if (!info || info->state != PerchState::Live) {
    std::fprintf(stderr, "NOT_LIVE: %s is not a live agent\n", id->c_str());
    return 1;
  }
  return run_revive(*id, std::nullopt);
}

}  // namespace live::start
