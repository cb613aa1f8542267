#include "live/control_messages.h"

#include <cctype>
#include <vector>

#include "common/text.h"

namespace live::control_messages {

using common::text::ascii_lower;

bool is_init_signoff_envelope(std::string_view message) {
  return ascii_lower(message).find("<event type=\"init_signoff\"") != std::string::npos;
}

bool is_uuid_shape(std::string_view text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    bool dash_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash_place != (text[i] == '-')) return false;
    if (!dash_place && std::isxdigit(static_cast<unsigned char>(text[i])) == 0) return false;
  }
  return true;
}

bool mentions_fire_echo_commune_now(std::string_view message) {
  return ascii_lower(message).find(ascii_lower(FIRE_ECHO_COMMUNE_NOW_PREFIX)) != std::string::npos;
}

std::optional<FireEchoCommuneNow> parse_fire_echo_commune_now(std::string_view message) {
  constexpr std::string_view WORD = "fire_echo_commune_now";
  size_t at = ascii_lower(message).find(WORD);
  if (at == std::string::npos) return std::nullopt;
  std::string_view payload = message.substr(at + WORD.size());
  // A wrapping envelope's closing tag is not part of the request.
  payload = payload.substr(0, payload.find('<'));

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
    if (piece.empty() || eq == std::string_view::npos) continue;
    std::string_view key = piece.substr(0, eq), value = piece.substr(eq + 1);
    if (key == "prior_session") {
      if (!is_uuid_shape(value)) return std::nullopt;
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
