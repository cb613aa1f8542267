// What a signoff leaves in the tracked store: the final message's slices,
// the sessions.log row and the history bump.

#include <cstdio>
#include <filesystem>

#include "common/tracked.h"
#include "common/utf8.h"
#include "common/vellary/history_repo_names.h"
#include "live/echo_commune.h"
#include "live/envelope.h"
#include "live/signoff.h"
#include "live/wrapper_state.h"

namespace live::signoff {

bool route_two_slice_signoff(std::string_view self_id, std::string_view payload) {
  // A message without tags is the Self's whole new context by its own
  // choice: unlike a summariser's answer, it is taken as the live slice.
  // A blank slice is no context and never empties a file.
  auto slices = live::envelope::parse_two_slice(payload);
  for (auto* slice : {&slices.live, &slices.project}) {
    if (*slice && common::utf8::trim_unicode_white_space(**slice).empty()) slice->reset();
  }
  auto routed = live::echo_commune::route_two_slice("route_two_slice_signoff", self_id, slices,
                                                 "signoff", std::nullopt, "signoff payload");
  return routed && routed->all_of(slices);
}

void emit_signoff_trigger(std::string_view self_id, std::string_view psyche_id) {
  std::string id(self_id);
  auto state = live::wrapper_state::read_wrapper_state(psyche_id);
  if (!state || state->session_uuid.empty()) {
    std::fprintf(stderr,
                 "WARNING: wrapper-state.json missing or empty session_uuid for signoff of %s; "
                 "sessions.log row skipped\n",
                 id.c_str());
    return;
  }
  if (auto r = common::tracked::append_session_entry(self_id, state->session_uuid, "signoff"); !r) {
    std::fprintf(stderr, "WARNING: sessions log signoff append failed for %s: %s (continuing)\n",
                 id.c_str(), r.error().display().c_str());
  }
  std::error_code ec;
  std::filesystem::path here = std::filesystem::current_path(ec);
  std::string branch = common::git::head_branch_or_empty(ec ? std::filesystem::path() : here);
  (void)common::tracked::bump_tracked_agent_info(
      self_id, "signoff", common::vellary::derive_current_repo_names(), branch);
}

}  // namespace live::signoff
