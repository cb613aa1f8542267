#pragma once

// What the wrapper fixes of the psyche's `claude` runs: the command lines,
// the prompt, the three shapes of an answer, and the markers in it.
//
// Markers: an opening tag `[NAME]` (A-Z, 0-9, `_`) at the start of a line,
// then the content up to the first `[/NAME]`, trimmed:
//   [REPLY]
//   the answer to the sender
//   [/REPLY]
// `REPLY` and `NOTIFY` are sent on; any other name is an unknown type; an
// opening tag without its closing tag is reported and ignored; text outside
// markers is never sent. (The bracket form, as the wrapper's own
// `[PASSIVE_CONTEXT ...]` blocks: multi-line, and never an EVENT line.)

#include <string>
#include <string_view>
#include <vector>

namespace live::wrapper::claude {

// The 14 arguments of every resumed and final run.
std::vector<std::string> resume_args(const std::string& session_uuid);
// A fresh session: -p --session-id UUID, then arguments 4-14 of the above.
std::vector<std::string> init_args(const std::string& session_uuid);

// "[Current time: T]\n" + message + passive context.
std::string build_prompt(std::string_view message, std::string_view passive_context);
// What the fresh session reads: the standing instructions, then the agent's
// id and the path of its live_context.md.
std::string build_init_prompt(std::string_view psyche_md, std::string_view self_id,
                              std::string_view live_context_path);
// HOME/psyche.md when it can be read, else the built-in instructions.
std::string psyche_md_text();
std::string_view builtin_psyche_md();

// A random (version 4) uuid, lower-case.
std::string new_session_uuid();

enum class MarkerType { Reply, Notify, Unknown };
struct Marker {
  MarkerType type = MarkerType::Unknown;
  std::string name;     // the tag's name, as written
  std::string content;  // trimmed, never empty
  bool operator==(const Marker&) const = default;
};
struct ParsedMarkers {
  std::vector<Marker> markers;  // in the order of the reply
  size_t unclosed = 0;          // opening tags never closed
  // The distinct names of those, the first four of them; `more_unclosed_names`
  // when there were others.
  std::vector<std::string> unclosed_names;
  bool more_unclosed_names = false;
};
// One pass: its cost grows with the length of `reply` alone.
ParsedMarkers parse_markers(std::string_view reply);

// What one answer may send: a psyche answers its sender and tells its Self,
// a few markers of a few kilobytes; these leave room for far more, and keep
// an answer that floods (each marker a spool row or a frame to its reader)
// from filling a Self's spool. The byte cap stays well under a frame's.
inline constexpr size_t MAX_MARKERS_PER_ANSWER = 32;
inline constexpr size_t MAX_MARKER_BYTES_PER_ANSWER = size_t{1} << 20;
struct MarkerCut {
  size_t markers = 0;  // how many were cut
  size_t bytes = 0;    // the size of their contents
};
// Keeps the markers of one answer, in order, up to the first that would pass
// MAX_MARKERS_PER_ANSWER or take their contents past
// MAX_MARKER_BYTES_PER_ANSWER; that one and all after it are cut.
MarkerCut cap_markers(std::vector<Marker>& markers);

// `[MSG] from=...` log line of the trimmed message. An EVENT line: its
// sender (its `from`, else `self_id`: a commune names none) and a preview
// of its body (100 characters); any other: its first line (40 characters)
// and a preview of the rest.
std::string message_log_line(std::string_view message, std::string_view self_id);

}  // namespace live::wrapper::claude
