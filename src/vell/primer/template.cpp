// The primer: a one-time prompt for the first session on a machine.

#include "vell/primer.h"
#include "vell/version_changelog.h"

namespace vell::primer {
namespace {

// Raw text between the TXT delimiters, so quotes, backquotes and line breaks stand as typed and
// reach the session exactly so. The block ends at its closing tag, with no line feed after it.
constexpr std::string_view PRIMER_TEMPLATE = R"TXT(<zek-primer>
  <version>{version}</version>
  <instructions>
The ZEK plugin was just installed on this machine. This is a one-time primer prompt.

Render an AskUserQuestion to the user with EXACTLY these two options (labels verbatim, do not paraphrase):
  1. "Yes" — show the primer
  2. "Skip" — skip the primer

Question wording (verbatim): "The ZEK plugin is installed! Do you want a brief primer?"

If the user picks "Yes", reply in chat with EXACTLY the content below, inside a fenced ``` code block to preserve monospace alignment. Do NOT paraphrase, do NOT add commentary before or after, do NOT renumber the steps, do NOT change the slash command names:

--- ZEK Getting Started ---
1. Start a live agent: Call `/zek:live` in any session
2. `/clear` whenever you want: Your live agent will retain the important details across sessions.
3. Capture context: if you want to make sure an agent remembers something, use `/zek:commune`. This happens routinely in the background, too
4. Message other agents: check availability with `/zek:list-agents`, and message with `/zek:send`. Or simply have your live agent do it!
5. End the session. You can call `/zek:signoff` for a clean finish, or just close out. If your PC is running, the live agent's background "psyche" will capture everything from before the session ended

If the user picks "Skip", reply with a single brief acknowledgment (one short sentence) and continue with whatever the user does next.

Either way, do NOT re-prompt the primer in this or any future session — the primer is suppressed forever after this invocation.
  </instructions>
</zek-primer>)TXT";
// Must appear in the template letter for letter, since the search in build_primer_body does not
// allow for its absence.
constexpr std::string_view VERSION_MARK = "{version}";

}  // namespace

// Works on a copy, as the template is constant, and swaps the mark for the running version: with
// "1.2.3" the second line reads <version>1.2.3</version>.
std::string build_primer_body() {
  std::string text(PRIMER_TEMPLATE);
  auto at = text.find(VERSION_MARK);
  // Only the first mark is filled in; a second one added to the template would be printed as it
  // stands. Were the mark gone, `at` would be npos and replace would throw std::out_of_range.
  text.replace(at, VERSION_MARK.size(), version_changelog::current_version());
  return text;
}

}  // namespace vell::primer
