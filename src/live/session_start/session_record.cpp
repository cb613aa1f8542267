// The Self's perch record across a session start: the prior session id is
// read from the session's own perch alone, before the record gets the new id,
// since the lookup by session id would itself write the new id on its
// fallback.

#include "common/id_validate.h"
#include "common/types.h"
#include "common/vellary/paths.h"
#include "live/session_start.h"
#include "vell/perches.h"

namespace live::session_start {

std::optional<PriorSession> snapshot_prior_session_id(const InputObject& input,
                                                      const SessionPerch& own) {
  if (!input_session_id(input)) return std::nullopt;
  const auto& perch = own.id;
  if (!perch || !common::id_validate::validate_id(*perch)) return std::nullopt;
  auto info = common::types::read_info_at(common::vellary::perch_dir(*perch));
  if (!info || info->session_id.empty()) return std::nullopt;
  return PriorSession{*perch, info->session_id};
}

void refresh_info_json_session_id(const InputObject& input, const SessionPerch& own) {
  auto session = input_session_id(input);
  if (!session) return;
  auto perch = vell::perches::find_perch_by_session(*session, own);
  if (!perch) perch = own.id;
  if (perch) vell::perches::patch_session_id(*perch, *session);
}

}  // namespace live::session_start
