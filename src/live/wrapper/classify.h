#pragma once

// What kind of delivery the inner poll printed, and who sent it, decided in
// one place: the delivery is read once, and the loop acts on what this
// says. The first shape found wins, in this order:
//   1. a signoff envelope (`<EVENT type="init_signoff"`, common/control_text.h):
//      the psyche's final session, and the loop ends;
//   2. a FIRE_ECHO_COMMUNE_NOW request (control_messages.h): the summariser,
//      with --force;
//   3. a file-drop event (file_drop.h): the dropped file is consumed;
//   4. a line that begins, after blanks, with PULSE_TRIGGER: a pulse, run
//      by `claude` but never kept in hand;
//   5. anything else: a message, run by `claude`.
// An envelope's kind is the type of an opening tag anywhere in the output
// (`common::event_line::find_event_of_type`). A request or an event that has
// its shape's opening but does not parse falls through to the next shape, as
// prose.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "live/control_messages.h"
#include "live/wrapper/file_drop.h"

namespace live::wrapper {

enum class DeliveryKind { Signoff, EchoCommune, FileDrop, Pulse, Message };

struct Delivery {
  DeliveryKind kind = DeliveryKind::Message;
  std::string text;  // as the poll printed it, untrimmed
  // The `from` of the first `<EVENT ` tag (unescaped): whom a REPLY to it
  // may go to. Nothing when it names none (a pulse, a commune, a message
  // sent without a sender).
  std::optional<std::string> sender;
  std::optional<live::control_messages::FireEchoCommuneNow> echo;  // EchoCommune only
  std::optional<file_drop::DropEvent> drop;                        // FileDrop only
  // The wrapper log's lines on it, to be written before acting: each shape
  // recognised, and why one fell through (by length only: the text may be
  // private).
  std::vector<std::string> log;
  // Taken from the hand (in_hand.h) with its final run ended already: a
  // delivery that ends the wrapper whose wrapper was killed after that run.
  bool ran = false;
};

[[nodiscard]]
Delivery classify(std::string output);

// Whether acting on `d` ends the wrapper: a signoff, sent or dropped as a
// file, whose final session is the psyche's last run.
[[nodiscard]]
bool ends_the_wrapper(const Delivery& d);

}  // namespace live::wrapper
