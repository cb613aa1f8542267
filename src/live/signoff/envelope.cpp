#include "common/vellary_history.h"
#include "live/context.h"
#include "live/signoff.h"

namespace live::signoff {
namespace {

// The agent's context blocks as the summariser's prompt shows them: the
// stored live context, then the current project's file when there is one.
std::string context_blocks(std::string_view self_id) {
  std::string blocks = "CURRENT_LIVE_CONTEXT:\n";
  auto live = context::read_utf8_file(context::live_context_path(self_id));
  blocks += live ? *live : "(none — first commune)";
  auto names = common::vellary::derive_current_repo_names();
  if (names.empty()) return blocks;
  if (auto project = context::read_utf8_file(context::project_context_path(names[0], self_id))) {
    blocks += "\n\nCURRENT_PROJECT_CONTEXT:\n" + *project;
  }
  return blocks;
}

}  // namespace

std::string line_breaks_to_br(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r') {
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
      out += "<br>";
    } else if (c == '\n') {
      out += "<br>";
    } else {
      out += c;
    }
  }
  return out;
}

std::string init_signoff_envelope(std::string_view timestamp, const common::git::Stamp& stamp,
                                  std::string_view blocks,
                                  std::optional<std::string_view> message) {
  std::string envelope = "<EVENT type=\"init_signoff\" timestamp=\"";
  envelope += timestamp;
  envelope += '"';
  envelope += common::git::event_attrs(stamp);
  envelope += ">Signoff initiated by Self<br><br>";
  envelope += line_breaks_to_br(blocks);
  if (message) envelope += "<br><br>FINAL COMMUNE:<br>" + line_breaks_to_br(*message);
  envelope += "</EVENT>";
  return envelope;
}

std::string compose_init_signoff_payload(std::string_view self_id, std::string_view timestamp,
                                         const common::git::Stamp& stamp,
                                         std::optional<std::string_view> message) {
  return init_signoff_envelope(timestamp, stamp, context_blocks(self_id), message);
}

}  // namespace live::signoff
