// The answer's briefs as `echo_commune` envelopes.

#include "common/escape.h"
#include "common/event_line.h"
#include "common/vellary/names.h"
#include "live/echo_commune.h"

namespace live::echo_commune {

std::string compose_echo_commune(std::string_view sender, std::string_view timestamp,
                                 const common::git::Stamp& stamp, std::string_view note,
                                 std::string_view body) {
  namespace event_line = common::event_line;
  // Only the body goes through event_body_escape; the sender, timestamp and note are handed to
  // attr, and the stamp brings its own attributes.
  return event_line::build("echo_commune",
                           event_line::attr("from", sender) +
                               event_line::attr("timestamp", timestamp) +
                               common::git::event_attrs(stamp) + event_line::attr("note", note),
                           common::escape::event_body_escape(body));
}

// Wraps each brief with compose_echo_commune and hands it to the psyche sink, in the order of the
// answer. With forward set, the self sink gets the same envelope right after. All envelopes of one
// call carry the same timestamp and stamp.
void dispatch_commune_markers(std::string_view self_id, std::string_view psyche_id,
                              const std::vector<std::string>& briefs, std::string_view timestamp,
                              const common::git::Stamp& stamp, bool forward,
                              const PsycheSink& psyche, const SelfSink& self) {
  const std::string sender = common::vellary::psyche_id_of(self_id);
  for (const auto& brief : briefs) {
    // An empty brief is skipped, so neither sink receives an envelope without a body.
    if (brief.empty()) continue;
    std::string envelope = compose_echo_commune(sender, timestamp, stamp, BRIEF_NOTE, brief);
    psyche(psyche_id, envelope);
    if (forward) self(self_id, sender, envelope);
  }
}

}  // namespace live::echo_commune
