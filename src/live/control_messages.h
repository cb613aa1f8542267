#pragma once

// The FIRE_ECHO_COMMUNE_NOW request, which a session start sends a Self's
// psyche after a /clear or /compact and its wrapper acts on instead of
// passing it to `claude`: built and read here.
//
//   FIRE_ECHO_COMMUNE_NOW prior_session=UUID forward_to_self=true|false source=clear|compact
//
// It is recognised only in this shape (after ASCII lower-casing), never by
// the bare word, and may arrive bare or as the body of a message EVENT line;
// other key=value fields are ignored. The signoff envelope, the other
// delivery the wrapper acts on, is common/control_text's.

#include <optional>
#include <string>
#include <string_view>

namespace live::control_messages {

inline constexpr std::string_view FIRE_ECHO_COMMUNE_NOW_PREFIX =
    "FIRE_ECHO_COMMUNE_NOW prior_session=";

struct FireEchoCommuneNow {
  std::string prior_session;  // as sent, case kept
  bool forward_to_self = false;
  std::string source;  // "clear" or "compact"
  bool operator==(const FireEchoCommuneNow&) const = default;
};

// The request for `request`, its fields as they are: the caller has checked
// the uuid's shape and passes a source of "clear" or "compact".
std::string compose_fire_echo_commune_now(const FireEchoCommuneNow& request);

// Whether the message carries the request's prefix (in any letter case).
bool mentions_fire_echo_commune_now(std::string_view message);

// The three fields, each checked; nothing when one is missing or bad.
[[nodiscard]]
std::optional<FireEchoCommuneNow> parse_fire_echo_commune_now(std::string_view message);

}  // namespace live::control_messages
