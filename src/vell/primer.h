#pragma once

// The primer: a `<zek-primer>` block offered once, in the first session on a
// machine where the tool was just installed.
//
// Shown-once record: HOME/primer-shown, created exclusively before the block
// is printed, so of two sessions starting at once only one shows it. A
// machine with a version sentinel (last-seen-version.json) ran the tool
// before and is never primed.

#include <optional>
#include <string>

namespace vell::primer {

// The block for the current version; reads nothing else.
std::string build_primer_body();

// The block when this session is to show it, claiming the machine's one
// showing; nothing otherwise. `fresh_start` is whether the session passed
// the fresh-start gates of the session-start hook (a "startup" source, no
// agent type, no hand-off, trampoline, echo-commune, skip or team session).
[[nodiscard]]
std::optional<std::string> take_primer(bool fresh_start);

}  // namespace vell::primer
