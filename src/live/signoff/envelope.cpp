/*
 * Builds the signoff envelope in two layers: one function reads the agent's context blocks from
 * the store and passes them to the other, which only assembles text from its arguments.
 */
#include "common/control_text.h"
#include "common/escape.h"
#include "common/event_line.h"
#include "live/signoff.h"
#include "live/echo_commune.h"

namespace live::signoff {

std::string init_signoff_envelope(std::string_view timestamp, const common::git::Stamp& stamp,
                                  std::string_view blocks,
                                  std::optional<std::string_view> message) {
  std::string body = "Signoff initiated by Self<br><br>";
  body += common::escape::line_breaks_to_br(blocks);
  // Presence decides, not content: an empty message still adds the heading, while "a\nb" adds
  // "<br><br>FINAL COMMUNE:<br>a<br>b".
  if (message) body += "<br><br>FINAL COMMUNE:<br>" + common::escape::line_breaks_to_br(*message);
  namespace event_line = common::event_line;
  return event_line::build(common::control_text::INIT_SIGNOFF_TYPE,
                           event_line::raw_attr("timestamp", timestamp) +
                               common::git::event_attrs(stamp),
                           body);
}

std::string compose_init_signoff_payload(std::string_view self_id, std::string_view timestamp,
                                         const common::git::Stamp& stamp,
                                         std::optional<std::string_view> message) {
  // The blocks are read at this call, and `hand_to_psyche` stores the message's slices only
  // afterwards, so they show the context from before the final message, which travels separately.
  return init_signoff_envelope(timestamp, stamp, live::echo_commune::build_context_blocks(self_id),
                               message);
}

}  // namespace live::signoff
