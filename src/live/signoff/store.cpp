// What a signoff leaves in the tracked store: the final message's slices,
// the sessions.log row and the history bump.

#include <cstdio>
#include <filesystem>

#include "common/envelope.h"
#include "common/tracked.h"
#include "common/vellary_history.h"
#include "common/wrapper_state.h"
#include "live/context.h"
#include "live/signoff.h"

namespace live::signoff {

void route_two_slice_signoff(std::string_view self_id, std::string_view payload) {
  // A message without tags is the Self's whole new context by its own
  // choice: unlike a summariser's answer, it is taken as the live slice.
  context::store_slices(self_id, common::envelope::parse_two_slice(payload),
                        {.name = "route_two_slice_signoff",
                         .source = "signoff payload",
                         .kind = "signoff",
                         .body = std::nullopt});
}

void emit_signoff_trigger(std::string_view self_id, std::string_view psyche_id) {
  std::string id(self_id);
  auto state = common::wrapper_state::read_wrapper_state(psyche_id);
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
