// The echo-commune request: a dispatch arm that acts on a delivery instead
// of feeding it to `claude` (the file-drop arm is in file_drop/).

#include "live/control_messages.h"
#include "live/wrapper.h"

namespace live::wrapper {

namespace cm = live::control_messages;

bool handle_fire_echo_commune_arm(FireDispatcher& dispatcher, std::string_view message) {
  if (!cm::mentions_fire_echo_commune_now(message)) return false;
  dispatcher.log_line("[FIRE-EC] received FIRE_ECHO_COMMUNE_NOW control message");
  auto request = cm::parse_fire_echo_commune_now(message);
  if (!request) {
    // The length only: the text may be private.
    dispatcher.log_line("[FIRE-EC] payload parse failed (body_len=" +
                        std::to_string(message.size()) + "); falling through to MSG dispatch");
    return false;
  }
  dispatcher.log_line("[FIRE-EC] dispatching: prior_session=" + request->prior_session +
                      " forward_to_self=" + (request->forward_to_self ? "true" : "false") +
                      " source=" + request->source);
  dispatcher.dispatch_force(request->prior_session, request->forward_to_self, request->source);
  return true;
}

}  // namespace live::wrapper
