// The three renderings of a stamp. Field order is the same in all of them:
// machine, project, branch, head_sha, head_subject.

#include <array>
#include <cstdint>
#include <utility>
#include <cstdio>

#include "common/git.h"
#include "common/escape.h"
#include "common/utf8.h"

namespace common::git {
namespace {

// One of the two pointers is set and the other null. Both point into the stamp, so a Field must
// not outlive it.
struct Field {
  const char* name;
  const std::optional<std::string>* optional;
  const std::string* always;
};

// The order here is the output order of `event_attrs` and `yaml_frontmatter`. `commit_trailers`
// builds its own list, so a new field has to be added there too.
std::array<Field, 5> fields(const Stamp& s) {
  return {{{"machine", nullptr, &s.machine},
           {"project", nullptr, &s.project},
           {"branch", &s.branch, nullptr},
           {"head_sha", &s.head_sha, nullptr},
           {"head_subject", &s.head_subject, nullptr}}};
}

// Null means absent, and the renderers skip the field. A present but empty value is not null: it
// is written, as in branch="".
const std::string* value_of(const Field& f) {
  if (f.always != nullptr) return f.always;
  return f.optional->has_value() ? &**f.optional : nullptr;
}

// Takes an unsigned char because a UTF-8 byte from 0x80 up is negative in a signed char and would
// pass as below 0x20.
bool is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }

std::string hex2(unsigned char c) {
  char buf[3];
  std::snprintf(buf, sizeof buf, "%02X", c);
  return buf;
}

// The YAML line separators besides the line feed and carriage return, as
// UTF-8, with their double-quoted escapes.
struct Separator {
  std::string_view bytes;
  std::string_view escape;
};
// `yaml_quote` reads this table twice, so an entry both forces the quotes and supplies the escape.
constexpr Separator SEPARATORS[] = {
    {"\xC2\x85", "\\N"}, {"\xE2\x80\xA8", "\\L"}, {"\xE2\x80\xA9", "\\P"}};

std::string first_line(std::string_view text) {
  auto nl = text.find('\n');
  if (nl != std::string_view::npos) text = text.substr(0, nl);
  if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  return std::string(text);
}

}  // namespace

std::string event_attrs(const Stamp& s) {
  std::string out;
  for (const auto& f : fields(s)) {
    if (const auto* v = value_of(f)) {
      out += ' ';
      out += f.name;
      out += "=\"" + escape::event_attr_escape_controls(*v) + "\"";
    }
  }
  return out;
}

std::string trailer_value(std::string_view value) {
  std::string line = first_line(value);
  auto end = line.find_last_not_of(" \t\n\r\v\f");
  // `end` is npos for an empty or blank line, which becomes "". For "ab \t" it is 1, and two bytes
  // stay. Leading blanks are kept.
  line.resize(end == std::string::npos ? 0 : end + 1);
  return line;
}

// Does not go through `fields`, since the labels differ and the project depends on `scope`.
std::string commit_trailers(const Stamp& s, TrailerScope scope) {
  std::vector<std::string> lines{"Machine: " + trailer_value(s.machine)};
  if (scope == TrailerScope::Agent) lines.push_back("Project: " + trailer_value(s.project));
  if (s.branch) lines.push_back("Branch: " + trailer_value(*s.branch));
  if (s.head_sha) lines.push_back("Head-SHA: " + trailer_value(*s.head_sha));
  if (s.head_subject) lines.push_back("Head-Subject: " + trailer_value(*s.head_subject));
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

// One pass decides on quotes, a second escapes. A backslash alone does not force quotes and then
// stays single; C:\x is quoted for its colon and becomes "C:\\x".
std::string yaml_quote(std::string_view value) {
  bool quote = !value.empty() && (value.front() == ' ' || value.back() == ' ');
  for (char ch : value) {
    auto c = static_cast<unsigned char>(ch);
    if (ch == ':' || ch == '#' || ch == '"' || (is_control(c) && ch != '\t')) quote = true;
  }
  for (const auto& sep : SEPARATORS) {
    if (value.find(sep.bytes) != std::string_view::npos) quote = true;
  }
  if (!quote) return std::string(value);

  std::string out = "\"";
  for (size_t i = 0; i < value.size(); ++i) {
    bool separator = false;
    for (const auto& sep : SEPARATORS) {
      if (value.substr(i).starts_with(sep.bytes)) {
        out += sep.escape;
        // The loop's own ++i steps over the last byte: for a three-byte separator, 2 here and 1
        // there.
        i += sep.bytes.size() - 1;
        separator = true;
        break;
      }
    }
    if (separator) continue;
    char ch = value[i];
    auto c = static_cast<unsigned char>(ch);
    if (ch == '\\' || ch == '"') {
      out += '\\';
      out += ch;
    } else if (ch == '\n') {
      out += "\\n";
    } else if (ch == '\r') {
      out += "\\r";
    } else if (is_control(c) && ch != '\t') {
      out += "\\x" + hex2(c);
    } else {
      out += ch;
    }
  }
  out += '"';
  return out;
}

std::string yaml_frontmatter(const Stamp& s) {
  std::string out = "---\n";
  for (const auto& f : fields(s)) {
    if (const auto* v = value_of(f)) {
      out += f.name;
      out += ": " + yaml_quote(*v) + "\n";
    }
  }
  out += "---\n";
  return out;
}

std::string cap_subject_72(std::string_view text) { return cap_first_line(text, 72); }

std::string cap_first_line(std::string_view text, size_t max_chars) {
  // The line is cut before it is trimmed, so text that starts with a line feed gives "" and not
  // its second line.
  std::string trimmed(utf8::trim_unicode_white_space(first_line(text)));
  // Count characters by their first bytes (anything but 10xxxxxx).
  size_t chars = 0;
  for (size_t i = 0; i < trimmed.size(); ++i) {
    if (!utf8::is_boundary(trimmed, i)) continue;
    // Tested at the start of a character, before it is counted, so text of exactly `max_chars`
    // characters comes back whole. With a limit of 2, "añb" has starts at 0, 1 and 3; at 3 the
    // count is 2 and the result is "añ…".
    if (chars == max_chars) return trimmed.substr(0, i) + "\xE2\x80\xA6";
    ++chars;
  }
  return trimmed;
}

}  // namespace common::git
