// The wrapper's state: construction (fresh or from a hand-over record) and
// its clean-up.

#include <unistd.h>

#include "common/file.h"
#include "common/id_validate.h"
#include "common/proc.h"
#include "common/vellary/names.h"
#include "common/vellary/paths.h"
#include "common/vellary/perch_life.h"
#include "live/wrapper.h"
#include "live/wrapper/lifecycle.h"
#include "live/wrapper_state.h"

namespace live::wrapper {
namespace fs = std::filesystem;
namespace ws = live::wrapper_state;

WrapperState::WrapperState(std::string self_id, uint64_t period, uint32_t gen,
                           std::string session_name)
    : self_id_(std::move(self_id)),
      psyche_id_(common::vellary::psyche_id_of(self_id_)),
      period_(period),
      session_name_(std::move(session_name)),
      log_(self_id_),
      outbox_(self_id_, psyche_id_, log_),
      psyche_(self_id_, psyche_id_, gen, log_, outbox_),
      exe_(common::proc::current_exe()) {
  fs::path record = ws::wrapper_state_path(psyche_id_);
  if (started_by_handoff()) {
    auto rec = ws::load_and_delete(record);
    if (rec && common::id_validate::is_uuid_shape(rec->session_uuid)) {
      psyche_.carry_on(rec->session_uuid, rec->gen,
                       lifecycle::epoch_to_instant(rec->last_fresh_launch_epoch));
      hydrated_from_handoff_ = true;
      psyche_.publish_state();
    } else if (rec) {
      log_.line("HANDOFF: wrapper-state.json holds no session uuid; starting cold");
    }
  } else {
    // A record left by an earlier wrapper names a session that is over; the
    // starter must not read it for this one.
    std::error_code ec;
    fs::remove(record, ec);
  }
}

WrapperState WrapperState::create(std::string self_id, uint64_t period, uint32_t gen,
                                  std::string session_name) {
  return WrapperState(std::move(self_id), period, gen, std::move(session_name));
}

void WrapperState::reap_detached() {
  std::erase_if(detached_, [](pid_t pid) { return common::process::reap_if_exited(pid); });
}

void WrapperState::cleanup() {
  psyche_.write_due_session_row();
  outbox_.retry_kept_markers();
  outbox_.log_lost_markers();
  (void)common::vellary::soft_stop_perch(common::vellary::perch_dir(psyche_id_));
  // The pid file names the agent's wrapper; a successor's is not ours to remove.
  fs::path pid_file = ws::psyche_wrapper_pid_file(self_id_);
  auto text = common::file::read_to_string(pid_file);
  if (text && *text == std::to_string(::getpid())) {
    std::error_code ec;
    fs::remove(pid_file, ec);
  }
  reap_detached();
  log_.line("wrapper exiting: psyche perch soft-stopped");
}

}  // namespace live::wrapper
