// hook-idle: an idle live Self marks its psyche for an echo commune.

#include <fcntl.h>

#include "common/env.h"
#include "common/fd.h"
#include "common/id_validate.h"
#include "common/types.h"
#include "common/vellary/liveness.h"
#include "common/vellary/names.h"
#include "common/vellary/paths.h"
#include "vell/hooks.h"
#include "vell/perches.h"

namespace vell::hooks {

void write_more_done_sentinel(std::string_view self_id) {
  if (common::env::get_non_empty("VELL_ECHO_COMMUNE")) return;
  std::string psyche = common::vellary::psyche_id_of(self_id);
  if (!common::id_validate::validate_id(self_id) || !common::id_validate::validate_id(psyche)) {
    return;
  }
  auto info = common::types::read_info_at(common::vellary::perch_dir(self_id));
  if (!info || info->state != common::types::PerchState::Live || info->session_id.empty()) return;
  if (!common::vellary::is_ready(psyche)) return;
  // The wrapper times its echo commune from the sentinel's creation, so an
  // existing one is left exactly as it is.
  auto sentinel = common::vellary::more_done_file(psyche);
  (void)common::fd::Fd::open(sentinel, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
}

std::string on_idle(std::string_view input) {
  HookInput in = parse_hook_input(input);
  if (in.quiet || in.agent_id || in.session_id.empty()) return {};
  if (auto self = vell::perches::find_perch_by_session(in.session_id)) {
    write_more_done_sentinel(*self);
  }
  return {};
}

}  // namespace vell::hooks
