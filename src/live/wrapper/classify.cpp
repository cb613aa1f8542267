// The one decision on what the inner poll printed (see classify.h).

#include "live/wrapper/classify.h"

#include "common/event_line.h"
#include "common/text.h"

namespace live::wrapper {

namespace cm = live::control_messages;

namespace {

// Tests each line by its trimmed start, so the trigger counts after other lines or an indent, but
// not in the middle of a line.
bool is_pulse(std::string_view output) {
  size_t start = 0;
  // `<=` lets `start` equal the size: after a final newline one empty line is tested, then `start`
  // passes the end and the loop stops.
  while (start <= output.size()) {
    size_t end = output.find('\n', start);
    if (end == std::string_view::npos) end = output.size();
    if (common::text::trim_ascii_white_space(output.substr(start, end - start)).starts_with("PULSE_TRIGGER")) {
      return true;
    }
    start = end + 1;
  }
  return false;
}

// Why a shape that was recognised fell through.
std::string parse_failed(std::string_view tag, std::string_view output) {
  return "[" + std::string(tag) + "] payload parse failed (body_len=" +
         std::to_string(output.size()) + "); falling through to MSG dispatch";
}

// The shape of `output`, first found first (see classify.h).
void find_kind(Delivery& d, std::string_view output) {
  // The order decides when several shapes occur in one output: a signoff wins over all the rest.
  if (cm::is_init_signoff_envelope(output)) {
    d.kind = DeliveryKind::Signoff;
    return;
  }
  if (cm::mentions_fire_echo_commune_now(output)) {
    d.log.emplace_back("[FIRE-EC] received FIRE_ECHO_COMMUNE_NOW control message");
    d.echo = cm::parse_fire_echo_commune_now(output);
    if (d.echo) {
      d.log.push_back("[FIRE-EC] dispatching: prior_session=" + d.echo->prior_session +
                      " forward_to_self=" + (d.echo->forward_to_self ? "true" : "false") +
                      " source=" + d.echo->source);
      d.kind = DeliveryKind::EchoCommune;
      return;
    }
    // No return here: the output may still prove to be a file drop, a pulse or a message, and the
    // log keeps both lines.
    d.log.push_back(parse_failed("FIRE-EC", output));
  }
  // Only the search uses the lower-cased copy; the parser gets the original text, so the letter
  // case of a path is not lost.
  if (common::text::ascii_lower(output).find(file_drop::EVENT_OPEN) != std::string::npos) {
    d.log.emplace_back("[FILE-DROP] received file_drop control message");
    d.drop = file_drop::parse_file_drop_event(output);
    if (d.drop) {
      d.log.push_back("[FILE-DROP] dispatching: kind=" + d.drop->kind +
                      " path=" + file_drop::shown_path(d.drop->path));
      d.kind = DeliveryKind::FileDrop;
      return;
    }
    d.log.push_back(parse_failed("FILE-DROP", output));
  }
  d.kind = is_pulse(output) ? DeliveryKind::Pulse : DeliveryKind::Message;
}

}  // namespace

// A signoff arrives in two forms, as an envelope or as a file drop of that kind.
bool ends_the_wrapper(const Delivery& d) {
  return d.kind == DeliveryKind::Signoff ||
         (d.kind == DeliveryKind::FileDrop && d.drop && d.drop->kind == "signoff");
}

Delivery classify(std::string output) {
  Delivery d;
  find_kind(d, output);
  d.sender = common::event_line::parse_event_from_attr(output);
  // Moved last, because the kind and the sender are both read from `output` first.
  d.text = std::move(output);
  return d;
}

}  // namespace live::wrapper
