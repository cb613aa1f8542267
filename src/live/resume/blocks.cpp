/*
 * Builds the text a session reads about a perch, and cuts a stored context that is too long for
 * the room given. The perch block and the warning are plain string assembly. The sizing rests on
 * two functions that must agree: cut_context_reserve gives callers an upper bound for what
 * surrounds a head, and psyche_context_within keeps the full text, then shows a head and the
 * command for the rest. Blocks end with a line feed so that callers can join them directly, while
 * reorientation_context drops its last one.
 */
#include "common/utf8.h"
#include "live/context.h"
#include "live/resume.h"

namespace live::resume {
namespace {

constexpr std::string_view CONTEXT_CLOSE = "</psyche-context>\n";
// Above the longest line after a cut context: an id of 64 bytes, three
// numbers of 20 digits, a payload's name and a reason of REASON_MOST bytes.
constexpr size_t LINE_MOST = 512;
// Caps the reason in bytes, so that a long failure message cannot outgrow LINE_MOST and with it
// the reserve.
constexpr size_t REASON_MOST = 128;

constexpr std::string_view MESSAGES_LINE =
    "- Messages arrive via Monitor stream EVENT envelope (primary) or as <vell_messages> XML "
    "(PreToolUse hook). Bash + --once fallback also supported. Process and reply with $VELL reply.";
constexpr std::string_view LIVE_DO_NOT =
    "DO NOT run /zek:live or /zek:listen -- your session is already active.";
constexpr std::string_view OTHER_DO_NOT = "DO NOT run /zek:listen -- your listener is already active.";

std::string trim_trailing_space(std::string_view text) {
  // Empty text, or text of white space alone, finds no last character and becomes empty.
  size_t end = text.find_last_not_of(" \t\r\n\f\v");
  return std::string(end == std::string_view::npos ? std::string_view() : text.substr(0, end + 1));
}

std::string context_open(std::string_view id) {
  return "<psyche-context id=\"" + std::string(id) + "\">\n";
}

// What follows the head of a context cut at `head`: the command for the
// rest, or (the rest not kept) the one that gives the stored context afresh.
std::string after_head(std::string_view id, const common::slice::Slice& head,
                       const std::expected<std::string, std::string>& kept) {
  if (kept) {
    return common::slice::read_on_line(
               head, context::download_from_command(id, head.end, *kept)) +
           "\n";
  }
  std::string_view reason = kept.error();
  // Backs the cut up to a character boundary, so that a reason over 128 bytes does not end inside
  // a multi-byte character.
  reason = reason.substr(0, common::utf8::floor_boundary(reason, REASON_MOST));
  return "[Bytes " + std::to_string(head.from) + " to " + std::to_string(head.end) + " of " +
         std::to_string(head.total) + " shown; the rest could not be kept (" +
         std::string(reason) + "). The whole stored context, in parts: " +
         context::download_from_command(id, 0) + "]\n";
}

}  // namespace

std::string active_perch_block(std::string_view id_view, bool live) {
  std::string id(id_view);
  std::string out;
  // Ends each line with a line feed, the closing tag included, which is why lay_out can append
  // blocks without separators.
  auto line = [&](std::string_view text) {
    out += text;
    out += '\n';
  };
  if (live) {
    line("<vell-active-perch id=\"" + id + "\" live=\"true\">");
    line("You have an active live agent session running as \"" + id + "\".");
    line("");
    line("You are Self. Your Psyche (" + id + "-psyche) monitors you in the background.");
    line("");
    line("Key commands:");
    line("- Send context updates: /zek:commune (canonical \xE2\x80\x94 Write tool to .claude/" + id +
         "-commune.md per the skill)");
    line(MESSAGES_LINE);
    line("- Send messages: $VELL deliver <target> " + id + " or $VELL send <target> " + id);
    line("- Schedule reminders: $VELL new-alarm " + id + " <time> -- <message>");
    line("- Stop session: /zek:force-stop " + id);
    line("");
    line("Stay-idle pattern: When no messages are pending, do NOT poll again immediately.");
    line("Wait for user input or a background task to complete.");
    line("");
    line(LIVE_DO_NOT);
  } else {
    // This variant names no Psyche and no commune command, and it forbids only the listen command,
    // where the live one forbids starting the live session as well.
    line("<vell-active-perch id=\"" + id + "\" live=\"false\">");
    line("You have an active vell listener running as \"" + id + "\".");
    line("");
    line("Key commands:");
    line(MESSAGES_LINE);
    line("- Send messages: $VELL deliver <target> " + id + " or $VELL send <target> " + id);
    line("- List active agents: $VELL list");
    line("- Stop listening: /zek:force-stop " + id);
    line("");
    line(OTHER_DO_NOT);
  }
  line("</vell-active-perch>");
  return out;
}

std::string psyche_context_block(std::string_view id, std::string_view context) {
  return context_open(id) + trim_trailing_space(context) + std::string(CONTEXT_CLOSE);
}

size_t cut_context_reserve(std::string_view id) {
  // For a 7-byte id this is 30 + 18 + 512 = 560 bytes. lay_out budgets with this number, so a new
  // part of a cut block must be counted here too.
  return context_open(id).size() + CONTEXT_CLOSE.size() + LINE_MOST;
}

std::string psyche_context_within(std::string_view id, std::string_view context, size_t room,
                                  const ContextKeeper& keep) {
  // The same trimmed text is measured, kept and cut, so the byte offset in the command matches the
  // kept copy.
  std::string text = trim_trailing_space(context);
  std::string open = context_open(id);
  // The wrapper counts too: with a 7-byte id it takes 48 bytes, so in a room of 1000 a trimmed
  // context of 952 bytes stays whole and one of 953 is cut.
  if (open.size() + text.size() + CONTEXT_CLOSE.size() <= room) {
    return open + text + std::string(CONTEXT_CLOSE);
  }
  // Kept before the head is shown, so that the command it names has the
  // rest to give.
  std::expected<std::string, std::string> kept =
      keep ? keep(id, text) : std::unexpected(std::string("nowhere to keep it"));
  // The line is longest when the head ends at the end.
  common::slice::Slice widest{{}, 0, text.size(), text.size()};
  // The line's length depends on where the head ends, which is not known yet. For a text of 12000
  // bytes the end is measured with 5 digits; a head that ends at 9000 needs fewer, and the block
  // comes out a little under the room.
  size_t fixed = open.size() + CONTEXT_CLOSE.size() + after_head(id, widest, kept).size();
  // Room 1600 with 400 fixed asks for a head of at most 1200 bytes. Without room to spare the
  // request is 0, because the unsigned subtraction would wrap.
  auto head = common::slice::slice_at(text, 0, room > fixed ? room - fixed : 0);
  return open + std::string(head.text) + std::string(CONTEXT_CLOSE) + after_head(id, head, kept);
}

std::string orphan_warning(std::string_view id_view) {
  std::string id(id_view);
  return "<vell_orphan_warning id=\"" + id +
         "\">\n"
         "Your live perch exists but has no active poll listener. Messages will be queued but "
         "not delivered until you re-poll.\n"
         "\n"
         "To resume listening (primary): run this via the Monitor tool with persistent: true and "
         "description \xC2\xAB zek event \xC2\xBB:\n"
         "\"$VELL\" poll --live -- \"" +
         id +
         "\" listen\n"
         "Fallback (Bash): append --once and run with run_in_background: true; re-register after "
         "each message.\n"
         "\n"
         "Or revive the full live session (restarts Psyche too):\n"
         // `$LIVE` is a path and a word in one variable: a blank in the path
         // breaks it quoted or not, while the quoted `$VELL` holds.
         "\"$VELL\" live revive -- \"" +
         id + "\"\n</vell_orphan_warning>\n";
}

// Only the context gives way to the room; the element before it is written in full. A source that
// returns nothing leaves that element alone.
std::string reorientation_context(std::string_view id_view, bool live, const ContextSource& context,
                                  const ContextKeeper& keep, size_t room) {
  std::string id(id_view);
  std::string out = "<zekterra-reorientation id=\"" + id + "\" live=\"" +
                    (live ? "true" : "false") + "\">\n";
  if (live) {
    out += "You are Self. Your Psyche (" + id + "-psyche) keeps your context.\n";
  } else {
    out += "You have an active vell listener running as \"" + id + "\".\n";
  }
  out += live ? LIVE_DO_NOT : OTHER_DO_NOT;
  out += "\n</zekterra-reorientation>";
  if (live && context) {
    if (auto text = context(id)) {
      // One more byte for the line feed that joins the two elements: 300 bytes so far in a room of
      // 1000 leave 699.
      size_t used = out.size() + 1;
      out += "\n" + psyche_context_within(id, *text, room > used ? room - used : 0, keep);
    }
  }
  // The context block ends with a line feed and the element above does not, so the result ends
  // without one in both cases.
  if (out.ends_with('\n')) out.pop_back();
  return out;
}

}  // namespace live::resume
