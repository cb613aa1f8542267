#pragma once

// The deliveries that act instead of being read: the signoff envelope and
// the FIRE_ECHO_COMMUNE_NOW request. Both are recognised only in their exact
// wire shape (after ASCII lower-casing), never by a bare word: bodies of
// envelopes are escaped, so prose that quotes them cannot hold the shape.
//
//   <EVENT type="init_signoff" timestamp="...">...</EVENT>
//   FIRE_ECHO_COMMUNE_NOW prior_session=UUID forward_to_self=true|false source=clear|compact
//
// The request may arrive bare or as the body of a message EVENT line; other
// key=value fields are ignored.

#include <optional>
#include <string>
#include <string_view>

namespace live::control_messages {

inline constexpr std::string_view FIRE_ECHO_COMMUNE_NOW_PREFIX =
    "FIRE_ECHO_COMMUNE_NOW prior_session=";

// `<event type="init_signoff"` anywhere, in any letter case.
bool is_init_signoff_envelope(std::string_view message);

// 36 bytes, "-" at 8, 13, 18 and 23, ASCII hex digits elsewhere: nothing else
// may reach a command line or a path as a session id.
bool is_uuid_shape(std::string_view text);

struct FireEchoCommuneNow {
  std::string prior_session;  // as sent, case kept
  bool forward_to_self = false;
  std::string source;  // "clear" or "compact"
  bool operator==(const FireEchoCommuneNow&) const = default;
};

// Whether the message carries the request's prefix (in any letter case).
bool mentions_fire_echo_commune_now(std::string_view message);

// The three fields, each checked; nothing when one is missing or bad.
[[nodiscard]]
std::optional<FireEchoCommuneNow> parse_fire_echo_commune_now(std::string_view message);

}  // namespace live::control_messages
