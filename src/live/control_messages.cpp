/*
 * Writes and reads the one-line request to fire an echo commune. The composer puts out the prefix
 * and three key=value fields; the parser finds the word in any letter case, splits what follows at
 * white space and checks each known field. A request comes back whole or not at all.
 */
#include "live/control_messages.h"

#include <cctype>

#include "common/id_validate.h"
#include "common/text.h"

namespace live::control_messages {

using common::text::ascii_lower;

std::string compose_fire_echo_commune_now(const FireEchoCommuneNow& request) {
  return std::string(FIRE_ECHO_COMMUNE_NOW_PREFIX) + request.prior_session +
         " forward_to_self=" + (request.forward_to_self ? "true" : "false") +
         " source=" + request.source;
}

// The prefix includes " prior_session=", so the bare word in prose is no mention.
bool mentions_fire_echo_commune_now(std::string_view message) {
  return ascii_lower(message).find(ascii_lower(FIRE_ECHO_COMMUNE_NOW_PREFIX)) != std::string::npos;
}

std::optional<FireEchoCommuneNow> parse_fire_echo_commune_now(std::string_view message) {
  // The fields follow the word's first mention, in any letter case.
  constexpr std::string_view WORD =
      FIRE_ECHO_COMMUNE_NOW_PREFIX.substr(0, FIRE_ECHO_COMMUNE_NOW_PREFIX.find(' '));
  // Lowering ASCII letters keeps every byte's position, so the offset found in the lowered copy
  // also holds in `message`.
  size_t at = ascii_lower(message).find(ascii_lower(WORD));
  if (at == std::string::npos) return std::nullopt;
  std::string_view payload = message.substr(at + WORD.size());
  // A wrapping envelope's closing tag is not part of the request.
  payload = payload.substr(0, payload.find('<'));

  // Optionals keep a field that never came apart from one sent as false or empty.
  std::optional<std::string> uuid, source;
  std::optional<bool> forward;
  size_t i = 0;
  while (i < payload.size()) {
    while (i < payload.size() && std::isspace(static_cast<unsigned char>(payload[i]))) ++i;
    size_t end = i;
    while (end < payload.size() && !std::isspace(static_cast<unsigned char>(payload[end]))) ++end;
    std::string_view piece = payload.substr(i, end - i);
    i = end;
    size_t eq = piece.find('=');
    // An empty piece arises when white space ends the payload; words without "=" are skipped as
    // well.
    if (piece.empty() || eq == std::string_view::npos) continue;
    std::string_view key = piece.substr(0, eq), value = piece.substr(eq + 1);
    // Keys and values come from the original message, so their case matters here: "Source=clear"
    // is ignored as unknown and "source=Clear" refuses the request. Fields may come in any order,
    // and a repeated one takes the later value.
    if (key == "prior_session") {
      if (!common::id_validate::is_uuid_shape(value)) return std::nullopt;
      uuid = std::string(value);
    } else if (key == "forward_to_self") {
      if (value != "true" && value != "false") return std::nullopt;
      forward = value == "true";
    } else if (key == "source") {
      if (value != "clear" && value != "compact") return std::nullopt;
      source = std::string(value);
    }
  }
  if (!uuid || !forward || !source) return std::nullopt;
  return FireEchoCommuneNow{*uuid, *forward, *source};
}

}  // namespace live::control_messages
