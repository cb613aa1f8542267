#include "common/cut.h"
#include "common/escape.h"
#include "common/notice.h"
#include "common/vellary/names.h"
#include "vell/hooks.h"

#include <cstdint>

namespace vell::hooks {

namespace escape = common::escape;

std::string_view classify_priority(std::string_view sender, std::string_view body) {
  if (common::notice::is_informational(body)) return "info";
  if (common::vellary::is_psyche_id(sender)) return "normal";
  return "high";
}

namespace {

constexpr std::string_view BLOCK_OPEN = "<vell_messages>\n";
constexpr std::string_view BLOCK_CLOSE = "</vell_messages>\n\n";

std::string_view banner_for(bool any_high, bool any_info) {
  if (any_high) return HIGH_PRIORITY_BANNER;
  if (any_info) return INFO_BANNER;
  return {};
}

// The line of message `m` when it takes at most `room` bytes; nothing
// otherwise. Only what could fit is escaped (escaping never shortens), so a
// huge body costs no more than the room.
std::optional<std::string> line_within(const Message& m, std::string_view priority, size_t room) {
  // The sender is an attribute value: a raw quote in it would let a sender
  // id add attributes of its own to text the model reads.
  std::string line = "<vell_message from=\"" + escape::event_attr_escape(m.sender) +
                     "\" priority=\"" + std::string(priority) + "\">";
  constexpr std::string_view LINE_END = "</vell_message>\n";
  if (line.size() + LINE_END.size() > room) return std::nullopt;
  size_t body_room = room - line.size() - LINE_END.size();
  if (m.body.size() > body_room) return std::nullopt;
  line += escape::xml_escape(m.body);
  if (line.size() + LINE_END.size() > room) return std::nullopt;
  line += LINE_END;
  return line;
}

}  // namespace

// A full block shows whole messages only, as many of the first as fit with
// the closing tag, the banner they call for and, while others follow, the
// notice; a message cut there would be shown again whole by the next hook.
// The notice says where the rest is.
MessageBlock build_vell_messages(const std::vector<Message>& messages) {
  MessageBlock block;
  std::string lines;
  bool any_high = false, any_info = false;
  for (size_t i = 0; i < messages.size(); ++i) {
    const auto& m = messages[i];
    auto priority = classify_priority(m.sender, m.body);
    bool high = any_high || priority == "high", info = any_info || priority == "info";
    size_t notice = i + 1 < messages.size() ? TRUNCATION_NOTICE.size() : 0;
    size_t fixed = BLOCK_OPEN.size() + lines.size() + BLOCK_CLOSE.size() +
                   banner_for(high, info).size() + notice;
    auto line = fixed <= MESSAGE_BLOCK_CAP ? line_within(m, priority, MESSAGE_BLOCK_CAP - fixed)
                                           : std::nullopt;
    if (!line) break;
    lines += *line;
    any_high = high;
    any_info = info;
    ++block.whole_messages;
  }
  block.text = std::string(BLOCK_OPEN) + lines + std::string(BLOCK_CLOSE) +
               std::string(banner_for(any_high, any_info));
  if (block.whole_messages < messages.size()) block.text += TRUNCATION_NOTICE;
  return block;
}

std::string build_cut_message_block(const Message& m, std::string_view read_whole,
                                    bool others_wait) {
  auto priority = classify_priority(m.sender, m.body);
  std::string open = "<vell_messages>\n<vell_message from=\"" +
                     escape::event_attr_escape(m.sender) + "\" priority=\"" +
                     std::string(priority) + "\">";
  std::string close = "</vell_message>\n" + std::string(read_whole) + "\n</vell_messages>\n\n";
  if (priority == "high") {
    close += HIGH_PRIORITY_BANNER;
  } else if (priority == "info") {
    close += INFO_BANNER;
  }
  if (others_wait) close += TRUNCATION_NOTICE;
  size_t fixed = open.size() + close.size();
  size_t room = fixed < MESSAGE_BLOCK_CAP ? MESSAGE_BLOCK_CAP - fixed : 0;
  // Escaping never shortens: `room` bytes of the body give at least `room`.
  std::string escaped = escape::xml_escape(std::string_view(m.body).substr(0, room));
  return open + std::string(common::cut::escaped_head(escaped, room)) + close;
}

std::string read_whole_line(std::string_view perch_id, int64_t row_id) {
  return common::cut::read_whole_line("block's", perch_id, row_id);
}

std::string format_vell_messages(const std::vector<Message>& messages) {
  return build_vell_messages(messages).text;
}

}  // namespace vell::hooks
