#pragma once

// The two-slice payload: a context hand-over text that may carry the agent's
// own context and the current project's, each between literal tags,
//   ... <live-context> LIVE </live-context> ... <project-context> PROJECT </project-context> ...
// in either order, with any text around them. Tags are lower case, without
// attributes or blanks, matched case-sensitively. A text with neither part
// is one untagged live context.

#include <optional>
#include <string>
#include <string_view>

namespace live::envelope {

// The live slice and the project slice. Absent and present-but-empty are
// different answers.
struct TwoSlice {
  std::optional<std::string> live;
  std::optional<std::string> project;
  bool operator==(const TwoSlice&) const = default;
};

// The inner text of the first `<tag>` ... `</tag>` part (the first closing
// tag after the first opening one), trimmed of Unicode white space; absent
// when either tag is missing.
[[nodiscard]]
std::optional<std::string> extract_tag(std::string_view payload, std::string_view tag);

// Both slices. When neither part is there, the whole payload, trimmed, is the
// live slice; otherwise a part that did not parse stays absent.
TwoSlice parse_two_slice(std::string_view payload);


}  // namespace live::envelope
