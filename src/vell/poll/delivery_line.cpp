#include "common/control_text.h"
#include "common/escape.h"
#include "common/event_line.h"
#include "common/notice.h"
#include "common/utf8.h"
#include "vell/poll/delivery_line.h"

namespace vell::poll {

namespace escape = common::escape;
namespace event_line = common::event_line;

namespace {

std::string message_line(std::string_view sender, std::string_view body) {
  return event_line::build("msg", event_line::attr("from", sender),
                           escape::event_body_escape(body));
}

std::string alarm_line(const TimedPulse& p) {
  return event_line::build("alarm",
                           event_line::attr("target-time", p.target) +
                               event_line::attr("current-time", p.fired),
                           escape::event_body_escape(p.text));
}

}  // namespace

std::optional<TimedPulse> parse_timed_pulse(std::string_view body) {
  constexpr std::string_view PREFIX = "TIMED PULSE (";
  if (!body.starts_with(PREFIX)) return std::nullopt;
  std::string_view rest = body.substr(PREFIX.size());
  size_t close = rest.find(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view header = rest.substr(0, close);
  std::string_view text = rest.substr(close + 1);
  if (text.starts_with(": ")) text.remove_prefix(2);
  if (!header.starts_with("target=")) return std::nullopt;
  header.remove_prefix(7);
  size_t semi = header.find(';');
  if (semi == std::string_view::npos) return std::nullopt;
  std::string_view target = header.substr(0, semi);
  std::string_view after = header.substr(semi + 1);
  while (!after.empty() && (after.front() == ' ' || after.front() == '\t' ||
                            after.front() == '\n' || after.front() == '\r')) {
    after.remove_prefix(1);
  }
  if (!after.starts_with("fired=")) return std::nullopt;
  return TimedPulse{target, after.substr(6), text};
}

std::optional<std::string> assemble_event_line(std::string_view own_id, std::string_view sender,
                                               std::string_view body) {
  if (sender != own_id && common::notice::is_informational(body)) return std::nullopt;
  // An envelope passes as its writer built it only when it is one line; a
  // raw line break in it would start a line of the sender's choosing.
  if (event_line::body_is_typed_event_envelope(body) && is_single_line(body)) return std::string(body);
  if (sender == own_id) {
    // Attribute escaping keeps line breaks, so times holding one would
    // split the line: such a body is shown as an ordinary message.
    auto pulse = parse_timed_pulse(body);
    if (pulse && is_single_line(pulse->target) && is_single_line(pulse->fired)) {
      return alarm_line(*pulse);
    }
  }
  return message_line(sender, body);
}

std::optional<std::string> delivery_line(std::string_view own_id, std::string_view sender,
                                         std::string_view body) {
  if (body_skips_event_wrap(body) && is_single_line(body)) return std::string(body);
  return assemble_event_line(own_id, sender, body);
}

std::string compose_file_drop_event(std::string_view kind, std::string_view path,
                                    std::string_view sender) {
  // A folder name may hold a line feed, which would split the line, or bytes
  // outside UTF-8, which the reader's decoding replaces: such a path also
  // travels as hex, byte for byte, and `path` only shows it.
  std::string path_attrs = event_line::attr("path", path);
  if (!escape::is_line_safe(path)) {
    path_attrs = event_line::raw_attr("path", escape::event_attr_escape_controls(
                                                  common::utf8::lossy(path))) +
                 event_line::raw_attr("path_hex", escape::hex_encode(path));
  }
  return event_line::build(common::control_text::FILE_DROP_TYPE,
                           event_line::attr("kind", kind) + path_attrs +
                               event_line::attr("from", sender),
                           "");
}

bool body_skips_event_wrap(std::string_view body) {
  return common::control_text::is_pulse_trigger(body);
}

bool is_single_line(std::string_view body) {
  return body.find_first_of("\n\r") == std::string_view::npos;
}

}  // namespace vell::poll
