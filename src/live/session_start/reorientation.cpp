/*
 * Re-orients a session after /clear or /compact and asks its psyche for an echo commune over the
 * prior session. The gates on the hook input come first, then the perch is resolved and its record
 * read, then the output line is printed and the request delivered. The prior session must be read
 * before the record takes the new session id, since the request names the old one.
 */
#include <cstdio>

#include "common/delivery.h"
#include "common/env.h"
#include "common/hook_io.h"
#include "common/id_validate.h"
#include "common/types.h"
#include "common/vellary/names.h"
#include "common/vellary/paths.h"
#include "live/context.h"
#include "live/control_messages.h"
#include "live/resume.h"
#include "live/session_start.h"
#include "vell/hooks.h"
#include "vell/perches.h"

namespace live::session_start {
namespace {

namespace hooks = vell::hooks;
using common::hook_io::text_field;

}  // namespace

std::optional<std::string> build_fire_echo_commune_body(std::string_view prior_session_id,
                                                        std::string_view source) {
  // An id without the shape of a UUID gives no body, and the dispatcher then reports it and
  // delivers nothing.
  if (!common::id_validate::is_uuid_shape(prior_session_id)) return std::nullopt;
  return live::control_messages::compose_fire_echo_commune_now(
      {std::string(prior_session_id), true, std::string(source)});
}

void dispatch_fire_echo_commune(std::string_view self_id, std::string_view prior_session_id,
                                std::string_view source) {
  auto body = build_fire_echo_commune_body(prior_session_id, source);
  if (!body) {
    std::fputs("[FIRE-EC] malformed prior_session, skipping\n", stderr);
    return;
  }
  common::delivery::deliver_body(common::vellary::psyche_id_of(self_id), self_id, *body);
}

std::optional<std::string> resolve_agent_id_for_reorientation(const SessionPerch& own) {
  // The Claude Code process running the hook is this session; a session id
  // in the hook's environment was inherited from an enclosing session.
  if (own.id) return own.id;
  auto inherited = common::env::get_non_empty("VELL_SESSION_ID");
  if (!inherited) return std::nullopt;
  return vell::perches::find_perch_holding_session(*inherited);
}

std::expected<bool, std::string> inject_reorientation_if_needed(
    const InputObject& input, const std::optional<PriorSession>& prior, const SessionPerch& own) {
  if (!input) return false;
  auto source = text_field(*input, "source");
  auto agent_type = text_field(*input, "agent_type");
  // The outer optional is empty for a field that is not a text, the inner one for an absent field:
  // an absent agent_type goes on, a non-text one stops here.
  if (!source || !agent_type) return false;
  if (*agent_type || hooks::is_agent_mode(*input)) return false;
  if (common::env::get("CLAUDE_CODE_TEAM_NAME")) return false;
  // An absent source differs from both words and leaves here, so the double dereference below has
  // a value.
  if (*source != "clear" && *source != "compact") return false;
  std::string token = **source;

  auto perch = resolve_agent_id_for_reorientation(own);
  // The id is checked before it becomes part of a path.
  if (!perch || !common::id_validate::validate_id(*perch)) return false;
  auto info = common::types::read_info_at(common::vellary::perch_dir(*perch));
  // A record that cannot be read counts as not live: the session is still re-oriented, but without
  // psyche context or echo request.
  bool live = info && info->state == common::types::PerchState::Live;

  auto printed = common::hook_io::print_hook_output(
      "SessionStart", resume::reorientation_context(*perch, live,
                                                    context::download_payload_for_injection,
                                                    context::keep_download));
  // Asked for whether or not the session could read its line: the echo
  // commune is the psyche's, over the session that has ended.
  if (live && prior && prior->perch == *perch) {
    dispatch_fire_echo_commune(*perch, prior->session_id, token);
  }
  // Looked at only after the request went out. The caller ends the run on this error just as it
  // does on true.
  if (!printed) {
    return std::unexpected("the output line cannot be written: " + printed.error().message());
  }
  return true;
}

}  // namespace live::session_start
