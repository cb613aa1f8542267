#pragma once

// The version change reminder: once per machine, when the running tool's
// version differs from the one last announced, the Self is sent a
// `<zek-version-changelog>` block (sender "version-change") that has Claude
// offer the user the changelog of the change.
//
// Sentinel: HOME/last-seen-version.json, exactly {"version":"X.Y.Z"} (read
// as any JSON object whose `version` is a plain version), replaced whole.
// Changelog: $CLAUDE_PLUGIN_ROOT/CHANGELOG.md, of which only the level-2
// release headings "## [X.Y.Z] - YYYY-MM-DD" are read.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <expected>
#include <vector>

#include "common/text.h"

namespace vell::version_changelog {

inline constexpr std::string_view VERSION_CHANGE_SENDER = "version-change";

using common::text::Version;

// `ZEK_OVERRIDE_PKG_VERSION` when set and not empty, else the tool's version.
std::string current_version();

std::filesystem::path sentinel_path();
// The recorded version when the sentinel holds a plain one.
[[nodiscard]]
std::optional<std::string> read_sentinel();
[[nodiscard]]
std::expected<void, std::error_code> write_sentinel(std::string_view version);

struct ChangelogEntry {
  Version version{};
  std::string date;
  std::string body;  // the lines up to the next heading, joined by "\n"
  uint64_t heading_line = 0;  // 1-based
};

// $CLAUDE_PLUGIN_ROOT/CHANGELOG.md when that is a regular file.
[[nodiscard]]
std::optional<std::filesystem::path> changelog_path();
// Its text when readable and valid UTF-8.
[[nodiscard]]
std::optional<std::string> read_changelog();
[[nodiscard]]
std::optional<std::pair<Version, std::string>> parse_h2(std::string_view line);
std::vector<ChangelogEntry> parse_changelog(std::string_view text);
// The entries with old < version <= new, ascending (file order among equals).
std::vector<const ChangelogEntry*> sections_between(const std::vector<ChangelogEntry>& entries,
                                                    const Version& old_version,
                                                    const Version& new_version);

// The block, from fixed templates; reads nothing but its arguments.
std::string build_block_reason(std::string_view old_version, std::string_view new_version,
                               std::optional<std::string_view> old_date,
                               std::optional<std::string_view> new_date, uint64_t step_count,
                               bool resolved);

// The check at the Self's Stop: true when nothing was sent, false when the
// reminder went to `self_id`.
bool version_prompt(std::string_view self_id);

// `version-remind OLD`: sets the sentinel back; the exit status, 0 or 1.
int run_version_remind(std::string_view old_version);

}  // namespace vell::version_changelog
