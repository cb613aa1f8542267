// The fixed texts of the version-change block; `{name}` marks where a
// value goes. Only plain values are ever filled in.

#include <algorithm>
#include <map>

#include "vell/version_changelog.h"

namespace vell::version_changelog {
namespace {

constexpr std::string_view BLOCK_TEMPLATE = R"TXT(<zek-version-changelog>
  <old>{old}</old>
  <new>{new}</new>
  <old_date>{old_date}</old_date>
  <new_date>{new_date}</new_date>
  <step_count>{step_count}</step_count>
  <changelog_path>{changelog_path}</changelog_path>
  <instructions>
{instructions}
  </instructions>
</zek-version-changelog>)TXT";

constexpr std::string_view RESOLVED_INSTRUCTIONS = R"TXT(Render an AskUserQuestion to confirm whether the user wants to see the changelog for this ZEK plugin update.

Before invoking AskUserQuestion, write one short pre-question line that names the version transition (and dates if both <old_date> and <new_date> are non-empty), e.g. "{question}"{date_suffix}.

Then invoke AskUserQuestion with EXACTLY these three options (labels verbatim, do not paraphrase):

  1. "Yes, full changelog" — On selection: read $CLAUDE_PLUGIN_ROOT/CHANGELOG.md and print every H2 section where {old} < version <= {new}, verbatim markdown. Preserve the original H2 lines, bullet structure, and the user-facing H3 subsections (Added / Changed / Fixed / Removed / Deprecated / Security / Reverted). OMIT any "### BTS" subsection entirely — those are behind-the-scenes notes the user does not want to see. If a version has only a "### BTS" subsection with no user-facing content, render the H2 header and date alone with a single line "(no user-facing changes this release)". Render in the order they appear in the file (newest first). Do not summarize, do not paraphrase the bullets you do show.

  2. "Yes, highlights only" — On selection: read $CLAUDE_PLUGIN_ROOT/CHANGELOG.md and synthesize 2-5 highlight bullets across the H2 sections where {old} < version <= {new}. Draw ONLY from the "### Added", "### Changed", "### Fixed", "### Removed", "### Deprecated", "### Security", and "### Reverted" subsections. Do NOT draw from "### BTS" subsections — those are behind-the-scenes notes and must never appear in highlights. Pick the most impactful user-facing items across the range. Append exactly this pointer at the end: "See $CLAUDE_PLUGIN_ROOT/CHANGELOG.md for full detail."

  3. "Skip" — On selection: take no action. Acknowledge briefly ("OK, skipping.") and continue with the user's prior intent.

If the user provides freeform input via AskUserQuestion's "Other" option, treat all continuation phrases (later / not now / ignore / stop asking / no) as "Skip".

When the question text mentions multiple versions (step_count > 1), the multi-version skip rendering applies: "Yes, full changelog" prints ALL interim H2 sections (not just the endpoints).

After completing the user's choice, return control to whatever the user was working on before this prompt.)TXT";

constexpr std::string_view UNRESOLVED_INSTRUCTIONS = R"TXT(Render an AskUserQuestion to confirm whether the user wants to acknowledge the ZEK plugin update.

The detailed changelog is NOT available right now — $CLAUDE_PLUGIN_ROOT/CHANGELOG.md was not readable at hook time. Do NOT attempt to read the file; you have only the metadata in the block payload.

Before invoking AskUserQuestion, write one short pre-question line such as: "ZEK plugin updated v{old} → v{new}. Detailed changelog not available right now."

Then invoke AskUserQuestion with EXACTLY these three options (labels verbatim, do not paraphrase):

  1. "Yes, full changelog" — On selection: respond briefly that the changelog file is not available right now. Suggest the user check the repository's CHANGELOG.md directly (e.g., on GitHub). Do NOT attempt to fetch $CLAUDE_PLUGIN_ROOT/CHANGELOG.md.

  2. "Yes, highlights only" — On selection: respond briefly that the changelog file is not available right now and you cannot summarize. Suggest the user check the repository's CHANGELOG.md directly. Do NOT attempt to fetch $CLAUDE_PLUGIN_ROOT/CHANGELOG.md.

  3. "Skip" — On selection: take no action. Acknowledge briefly ("OK, skipping.") and continue with the user's prior intent.

If the user provides freeform input via AskUserQuestion's "Other" option, treat all continuation phrases (later / not now / ignore / stop asking / no) as "Skip".

After completing the user's choice, return control to whatever the user was working on before this prompt.)TXT";

// Fills each `{name}` of `text` from `values` in one pass, so a value is
// never scanned for marks itself.
std::string fill(std::string_view text, const std::map<std::string_view, std::string>& values) {
  std::string out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t open = text.find('{', pos);
    if (open == std::string_view::npos) break;
    size_t close = text.find('}', open);
    if (close == std::string_view::npos) break;
    auto it = values.find(text.substr(open + 1, close - open - 1));
    if (it == values.end()) {
      out.append(text.substr(pos, open + 1 - pos));
      pos = open + 1;
      continue;
    }
    out.append(text.substr(pos, open - pos)).append(it->second);
    pos = close + 1;
  }
  out.append(text.substr(std::min(pos, text.size())));
  return out;
}

}  // namespace

std::string build_block_reason(std::string_view old_version, std::string_view new_version,
                               std::optional<std::string_view> old_date,
                               std::optional<std::string_view> new_date, uint64_t step_count,
                               bool resolved) {
  std::string od(old_date.value_or("")), nd(new_date.value_or(""));
  std::string o(old_version), n(new_version), steps = std::to_string(step_count);
  std::string question = "ZEK plugin updated v" + o + " \xE2\x86\x92 v" + n;
  if (step_count != 1) question += " (" + steps + " versions)";
  question += ". Print changelog?";
  std::string date_suffix;
  if (!od.empty() && !nd.empty()) {
    date_suffix = " (released " + od + " \xE2\x86\x92 released " + nd + ")";
  }
  std::map<std::string_view, std::string> values{
      {"old", o},           {"new", n},
      {"old_date", od},     {"new_date", nd},
      {"step_count", steps}, {"question", question},
      {"date_suffix", date_suffix},
      {"changelog_path", resolved ? "$CLAUDE_PLUGIN_ROOT/CHANGELOG.md" : "NOT_RESOLVED"},
  };
  values["instructions"] = fill(resolved ? RESOLVED_INSTRUCTIONS : UNRESOLVED_INSTRUCTIONS, values);
  return fill(BLOCK_TEMPLATE, values);
}

}  // namespace vell::version_changelog
