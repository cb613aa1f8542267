// The summariser's command line, its prompt and the reading of its answer.

#include <sstream>

#include "common/json.h"
#include "common/utf8.h"
#include "live/claude_answer.h"
#include "live/echo_commune.h"

namespace live::echo_commune {

using common::utf8::trim_unicode_white_space;

// The prompt is not among the arguments. `-p` with `--output-format json` makes the client print
// its answer as JSON, which answer_text reads, so the two must change together.
common::process::Command build_haiku_command(const std::filesystem::path& cwd,
                                             std::string_view add_dir1,
                                             std::string_view add_dir2) {
  auto cmd = common::process::command(
      "claude", {"-p", "--model", "haiku", "--effort", "low", "--output-format", "json",
                 "--no-session-persistence", "--disable-slash-commands", "--allowed-tools",
                 std::string(ALLOWED_TOOLS), "--add-dir", std::string(add_dir1), "--add-dir",
                 std::string(add_dir2)});
  cmd.cwd = cwd;
  // The summariser is no perch; its own session must never arm another
  // echo commune nor see the picker.
  cmd.env_remove = {"VELL_SESSION_ID"};
  cmd.env = {{"VELL_ECHO_COMMUNE", "1"}};
  return cmd;
}

// The tag names spelled out here are the ones parse_answer searches for; rename them in both
// places. The brief limit in the text is a literal of its own, while parse_answer enforces
// MAX_BRIEFS.
std::string build_prompt(std::string_view self_id, std::string_view context_blocks,
                         uint64_t lines, std::string_view excerpt) {
  std::string prompt = "You update the stored context of live agent " + std::string(self_id) +
                       ".\n";
  prompt +=
      "Answer with <live-context>the whole new live_context.md</live-context> and "
      "<project-context>the whole new project context file</project-context>, leaving out a "
      "part that needs no change, then at most 3 <brief>one thing the agent's psyche should "
      "know</brief>. The excerpt below is what the agent did since its last commune; keep what "
      "still holds of the current context.\n\n";
  prompt += context_blocks;
  // The count is the caller's and is printed as given, not checked against the excerpt.
  prompt += "\n\nEXCERPT (" + std::to_string(lines) + " lines):\n";
  prompt += excerpt;
  return prompt;
}

namespace {

// Turns CRLF and a lone CR into one line feed each: "a\r\nb\rc" becomes "a\nb\nc". The output
// cannot outgrow the input, so one reserve is enough.
std::string to_lf(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out += '\n';
      // Steps over the LF of a pair, which would otherwise give a second line feed; the bound
      // covers a CR at the very end.
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

// A part that holds nothing but white space changes nothing.
std::optional<std::string> non_blank(std::optional<std::string> part) {
  // extract_tag gives a present but empty string for a blank part; here it becomes absent, so a
  // caller cannot mistake it for a new, empty context.
  if (part && trim_unicode_white_space(*part).empty()) return std::nullopt;
  return part;
}

// Just a boolean true counts: a missing key, the string "true" or a document that is no object is
// not an error.
bool reports_error(const common::json::Json& doc) {
  if (!doc.is_object()) return false;
  auto it = doc.find("is_error");
  return it != doc.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

// Slices and briefs are searched for independently, so their order in the reply does not matter. A
// reply without tags yields no slices, unlike parse_two_slice, which would take it as the live
// one.
Answer parse_answer(std::string_view reply) {
  Answer answer;
  answer.slices.live = non_blank(live::envelope::extract_tag(reply, "live-context"));
  answer.slices.project = non_blank(live::envelope::extract_tag(reply, "project-context"));
  constexpr std::string_view OPEN = "<brief>", CLOSE = "</brief>";
  size_t pos = 0;
  // The limit counts kept briefs, so a blank one uses up no place.
  while (answer.briefs.size() < MAX_BRIEFS) {
    size_t open = reply.find(OPEN, pos);
    if (open == std::string_view::npos) break;
    size_t start = open + OPEN.size();
    size_t close = reply.find(CLOSE, start);
    // An opening tag without its closing one ends the search; briefs found before it are kept.
    if (close == std::string_view::npos) break;
    std::string brief = to_lf(trim_unicode_white_space(reply.substr(start, close - start)));
    if (!brief.empty()) answer.briefs.push_back(std::move(brief));
    pos = close + CLOSE.size();
  }
  return answer;
}

std::optional<std::string> answer_text(const common::process::Output& out) {
  if (!out.status.success() || out.timed_out) return std::nullopt;
  // The output is tried as one document first, because an error report spread over several lines
  // would not parse line by line.
  if (auto whole = common::json::parse_strict(out.out); whole && reports_error(*whole)) {
    return std::nullopt;
  }
  std::istringstream lines(out.out);
  for (std::string line; std::getline(lines, line);) {
    // Lines that are not JSON are passed over; one line that reports an error discards the whole
    // output.
    auto doc = common::json::parse_strict(line);
    if (doc && reports_error(*doc)) return std::nullopt;
  }
  return live::claude_answer::extract_reply_text(out.out);
}

}  // namespace live::echo_commune
