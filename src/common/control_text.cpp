/*
 * Builds and recognises the pulse line by one shared prefix, and leaves finding the signoff
 * envelope to the event_line search.
 */
#include "common/control_text.h"

#include "common/event_line.h"

namespace common::control_text {

std::string pulse_trigger_line(std::string_view utc_stamp) {
  std::string line(PULSE_TRIGGER);
  line += " (";
  line += utc_stamp;
  line += ')';
  return line;
}

// The stamp is not checked.
bool is_pulse_trigger(std::string_view text) { return text.starts_with(PULSE_TRIGGER); }

bool is_init_signoff_envelope(std::string_view message) {
  return event_line::find_event_of_type(message, INIT_SIGNOFF_TYPE).has_value();
}

}  // namespace common::control_text
