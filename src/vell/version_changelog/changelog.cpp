// Reading the plugin's CHANGELOG.md: only its release headings matter.

#include <algorithm>

#include "common/utf8.h"
#include "common/file.h"
#include "common/env.h"
#include "vell/version_changelog.h"

namespace vell::version_changelog {
namespace {

namespace fs = std::filesystem;
// Turns the changelog's text into release entries and picks those between two versions.
// parse_changelog splits the text into lines, lets parse_h2 test each one for a heading, and gives
// every heading the lines up to the next one as its body; lines before the first heading belong to
// no entry. sections_between returns pointers into the vector it is given, so that vector must
// outlive the result and stay unmodified.
constexpr std::string_view BOM = "\xEF\xBB\xBF";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Checks the shape only: 2024-13-99 passes, since month and day ranges are not tested.
bool is_date(std::string_view d) {
  if (d.size() != 10 || d[4] != '-' || d[7] != '-') return false;
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (!is_digit(d[i])) return false;
  }
  return true;
}

std::string_view trim_end(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' ||
                        s.back() == '\n' || s.back() == '\f' || s.back() == '\v')) {
    s.remove_suffix(1);
  }
  return s;
}

// The views point into text, which must outlive them. A final newline adds no empty line: "a\n"
// gives just "a", because start then equals the size.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    size_t end = nl == std::string_view::npos ? text.size() : nl;
    auto line = text.substr(start, end - start);
    // A '\r' goes only when a '\n' follows it; one that ends an unterminated last line stays.
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return lines;
}

}  // namespace

std::optional<fs::path> changelog_path() {
  auto root = common::env::get_non_empty("CLAUDE_PLUGIN_ROOT");
  if (!root) return std::nullopt;
  fs::path candidate = fs::path(*root) / "CHANGELOG.md";
  std::error_code ec;
  // The error_code overload makes a failed lookup count as "no file" instead of throwing.
  if (!fs::is_regular_file(candidate, ec)) return std::nullopt;
  return candidate;
}

std::optional<std::string> read_changelog() {
  auto path = changelog_path();
  if (!path) return std::nullopt;
  auto text = common::file::read_to_string(*path);
  if (!text || !common::utf8::is_valid(*text)) return std::nullopt;
  return *text;
}

std::optional<std::pair<Version, std::string>> parse_h2(std::string_view line) {
  if (line.starts_with(BOM)) line.remove_prefix(BOM.size());
  line = trim_end(line);
  if (!line.starts_with("## [")) return std::nullopt;
  // From "## [1.2.3] - 2024-01-05" this leaves "1.2.3] - 2024-01-05": close is 5 and the date
  // starts after the three characters " - ".
  line.remove_prefix(4);
  auto close = line.find(']');
  if (close == std::string_view::npos) return std::nullopt;
  auto version = common::text::parse_version(line.substr(0, close));
  if (!version) return std::nullopt;
  auto rest = line.substr(close + 1);
  if (!rest.starts_with(" - ")) return std::nullopt;
  auto date = rest.substr(3);
  if (!is_date(date)) return std::nullopt;
  return std::pair{*version, std::string(date)};
}

std::vector<ChangelogEntry> parse_changelog(std::string_view text) {
  if (text.starts_with(BOM)) text.remove_prefix(BOM.size());
  auto lines = split_lines(text);
  struct Heading {
    size_t index;
    Version version;
    std::string date;
  };
  std::vector<Heading> headings;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (auto h = parse_h2(lines[i])) headings.push_back({i, h->first, std::move(h->second)});
  }
  std::vector<ChangelogEntry> entries;
  for (size_t h = 0; h < headings.size(); ++h) {
    size_t end = h + 1 < headings.size() ? headings[h + 1].index : lines.size();
    std::string body;
    for (size_t i = headings[h].index + 1; i < end; ++i) {
      // Newlines go between lines only, so a body has none added at its end.
      if (i > headings[h].index + 1) body += '\n';
      body.append(lines[i]);
    }
    // The last field is the heading's line number counted from 1.
    entries.push_back({headings[h].version, headings[h].date, std::move(body),
                       headings[h].index + 1});
  }
  return entries;
}

std::vector<const ChangelogEntry*> sections_between(const std::vector<ChangelogEntry>& entries,
                                                    const Version& old_version,
                                                    const Version& new_version) {
  std::vector<const ChangelogEntry*> out;
  for (const auto& e : entries) {
    // The old version is excluded and the new one included.
    if (old_version < e.version && e.version <= new_version) out.push_back(&e);
  }
  // Stable, so entries with equal versions keep their file order.
  std::stable_sort(out.begin(), out.end(),
                   [](const ChangelogEntry* a, const ChangelogEntry* b) { return a->version < b->version; });
  return out;
}

}  // namespace vell::version_changelog
