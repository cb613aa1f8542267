#pragma once

// Dropped files: a Self leaves its commune or signoff as
// `<cwd>/.claude/SELF-commune.md` or `SELF-signoff.md`; its poll announces it
// to the psyche as
//   <EVENT type="file_drop" kind="commune" path="/w/.claude/a-commune.md" from="a"></EVENT>
// and the wrapper reads the file, runs the psyche on it, and deletes it once
// the run answered with status 0 (`WrapperState::process_file_drop`).
//
// The path comes from outside: only the Self's own drop file is read. Its
// folder, resolved, must be named `.claude`, its name exactly SELF-KIND.md,
// and it must be a regular file of the user's own reached without a
// symbolic link.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/fd.h"
#include "common/git.h"

namespace live::wrapper::file_drop {

// Larger drop files are left for the context download, which reads them in
// full; a prompt of this size already costs a whole run.
inline constexpr size_t MAX_DROP_BYTES = 8u << 20;

struct DropEvent {
  std::string kind;  // "commune" or "signoff"
  std::string path;  // unescaped
  bool operator==(const DropEvent&) const = default;
};

// The kind and path of the first file-drop event in `text`
// (`common::event_line::find_event_of_type`), read from its opening tag
// (tag, type and closing tag in any letter case; attribute names exact):
// the kind "commune" or "signoff", the path (from `path_hex` when there is
// one) ending "-KIND.md" and holding "/.claude/". Nothing for anything else.
[[nodiscard]]
std::optional<DropEvent> parse_file_drop_event(std::string_view text);

// The path as a log line shows it: as it is when it is line safe, else
// quoted with its controls escaped (bytes outside UTF-8 as U+FFFD).
std::string shown_path(std::string_view path);

// The psyche's commune envelope of a dropped commune, byte for byte the one
// `live commune` sends: the body trimmed as that command trims it, so that
// a file's last line feed is no trailing line break.
std::string compose_commune_payload(std::string_view timestamp, const common::git::Stamp& stamp,
                                    std::string_view body);

// A drop file opened for consuming: its folder (to delete by name from the
// folder that was checked) and the text read.
struct OpenedDrop {
  common::fd::Fd folder;
  std::string name;
  std::string text;
};

struct DropFailure {
  enum class Kind {
    Gone,     // nothing at the path: a duplicate event, or consumed elsewhere
    Refused,  // not this Self's drop file; `reason` says why
    Unreadable,
  };
  Kind kind = Kind::Gone;
  std::string reason;
};

// Opens and reads the drop file of `self_id` and `kind` at `path`, after the
// checks above.
[[nodiscard]]
std::expected<OpenedDrop, DropFailure> open_drop(std::string_view self_id, std::string_view kind,
                                                 const std::filesystem::path& path);

enum class RemoveResult { Removed, Changed, Gone, Failed };
// Deletes the drop file, only while it still holds the text that was read:
// a Self that rewrote it meanwhile keeps its new text. `err` gets the
// failure's text.
[[nodiscard]]
RemoveResult remove_if_unchanged(const OpenedDrop& drop, std::string& err);

}  // namespace live::wrapper::file_drop
