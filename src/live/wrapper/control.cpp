// The dispatch arms that act on a delivery instead of feeding it to
// `claude`: the echo-commune request and the file-drop event.

#include "common/control_messages.h"
#include "live/wrapper.h"

namespace live::wrapper {

namespace cm = common::control_messages;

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

FileDropOutcome handle_file_drop_arm(FileDropDispatcher& dispatcher, std::string_view output) {
  if (cm::ascii_lower(output).find("<event type=\"file_drop\"") == std::string::npos) {
    return FileDropOutcome::Miss;
  }
  dispatcher.log_line("[FILE-DROP] received file_drop control message");
  return dispatcher.dispatch_drop("", "");
}

FileDropOutcome WrapperState::process_file_drop(const std::string& kind, const std::string& path) {
  // Consuming dropped files is not in this build; the event must still never
  // reach `claude`. The file stays for the next context download.
  (void)kind;
  (void)path;
  log("[FILE-DROP] not consumed in this build; skipped (the file is kept)");
  return FileDropOutcome::Continue;
}

}  // namespace live::wrapper
