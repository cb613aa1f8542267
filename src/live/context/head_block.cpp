// The head block of `live_context.md` and the text cuts of the download.

#include "common/utf8.h"
#include "live/context.h"

namespace live::context {
namespace {

constexpr std::string_view OPEN = "---\n";
// The leading newline puts the closing fence at a line start, and the trailing one means a text
// ending in a bare "---" has no closed block. "---\n---\n" is no block either, as the newline
// after the opening fence is already consumed.
constexpr std::string_view CLOSE = "\n---\n";
constexpr size_t MAX_BLOCK_LINES = 10;
constexpr std::string_view PULSE_LOG_HEADING = "## Pulse Log (gen";

struct Block {
  std::string_view inner;  // between the fences
  std::string_view body;   // after the closing fence
};

// The fences and the line limit; the lines themselves are not examined.
std::optional<Block> find_block(std::string_view text) {
  if (!text.starts_with(OPEN)) return std::nullopt;
  std::string_view rest = text.substr(OPEN.size());
  size_t close = rest.find(CLOSE);
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view inner = rest.substr(0, close);
  // Counting starts at 1 because the last line's newline belongs to CLOSE: "a: 1\nb: 2" holds one
  // newline but two lines.
  size_t lines = 1;
  for (char c : inner) lines += c == '\n';
  if (lines > MAX_BLOCK_LINES) return std::nullopt;
  return Block{inner, rest.substr(close + CLOSE.size())};
}

bool is_key(std::string_view key) {
  if (key.empty()) return false;
  for (char c : key) {
    if (!((c >= 'a' && c <= 'z') || c == '_')) return false;
  }
  return true;
}

}  // namespace

// Works line by line inside the block that find_block cuts. Blank lines are skipped, keys that are
// well formed but unknown are ignored, and of a repeated key the last value wins.
std::optional<common::git::Stamp> parse_frontmatter_text(std::string_view text) {
  auto block = find_block(text);
  if (!block) return std::nullopt;
  std::optional<std::string> machine, project, branch, head_sha, head_subject;
  std::string_view rest = block->inner;
  for (bool more = true; more;) {
    size_t nl = rest.find('\n');
    more = nl != std::string_view::npos;
    // On the last line nl is npos, so substr takes all that remains.
    std::string_view line = rest.substr(0, nl);
    if (more) rest.remove_prefix(nl + 1);
    if (line.empty()) continue;
    // Only the first ": " separates, so "head_subject: fix: typo" gives the value "fix: typo". One
    // line without a separator, or with a key outside a-z and "_", refuses the whole block.
    size_t sep = line.find(": ");
    if (sep == std::string_view::npos || !is_key(line.substr(0, sep))) return std::nullopt;
    std::string_view key = line.substr(0, sep);
    std::string value = unquote_yaml_value(line.substr(sep + 2));
    if (key == "machine") machine = std::move(value);
    else if (key == "project") project = std::move(value);
    else if (key == "branch") branch = std::move(value);
    else if (key == "head_sha") head_sha = std::move(value);
    else if (key == "head_subject") head_subject = std::move(value);
  }
  // Only machine and project are required; the other three reach the stamp as empty optionals when
  // absent.
  if (!machine || !project) return std::nullopt;
  return common::git::Stamp{*machine, *project, branch, head_sha, head_subject};
}

std::optional<common::git::Stamp> parse_yaml_frontmatter(const std::filesystem::path& file) {
  auto text = read_utf8_file(file);
  if (!text) return std::nullopt;
  return parse_frontmatter_text(*text);
}

// Removes a fenced block even when its lines would not parse as fields. The result is a view into
// `text`, which must outlive it.
std::string_view strip_frontmatter(std::string_view text) {
  auto block = find_block(text);
  return block ? block->body : text;
}

std::string unquote_yaml_value(std::string_view value) {
  // The size check keeps a lone quote character from serving as both opening and closing quote.
  if (value.size() < 2 || value.front() != '"' || value.back() != '"') return std::string(value);
  std::string_view inner = value.substr(1, value.size() - 2);
  // Left to right, a doubled backslash is one backslash and a backslash
  // before a quote is the quote: the same as replacing the pairs first.
  std::string out;
  out.reserve(inner.size());
  for (size_t i = 0; i < inner.size(); ++i) {
    // Other escapes stay as written: a backslash followed by "n" remains two characters. The bound
    // check leaves a final backslash alone.
    if (inner[i] == '\\' && i + 1 < inner.size() && (inner[i + 1] == '\\' || inner[i + 1] == '"')) {
      out += inner[++i];
    } else {
      out += inner[i];
    }
  }
  return out;
}

// Looks for the heading at line starts only, so a mention inside a line cuts nothing. Everything
// from the first match to the end of the text goes.
std::string strip_pulse_log(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size()) {
    if (text.substr(pos).starts_with(PULSE_LOG_HEADING)) {
      // Trailing white space before the heading collapses to one newline; a heading at offset 0
      // therefore leaves just "\n".
      std::string out(common::utf8::trim_unicode_white_space_end(text.substr(0, pos)));
      out += '\n';
      return out;
    }
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return std::string(text);
}

}  // namespace live::context
