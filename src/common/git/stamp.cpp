// Taking a stamp, and the small repository queries of the context download.

#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdio>

#include "common/git.h"
#include "common/machine.h"
#include "common/text.h"
#include "common/utf8.h"

namespace common::git {
namespace {

std::atomic<bool> warned_no_head{false};

// The last component of a path written with either slash, or nothing for a
// path that has none ("", "/", ".", "..").
std::optional<std::string> last_component(std::string_view text) {
  while (!text.empty() && (text.back() == '/' || text.back() == '\\')) text.remove_suffix(1);
  auto cut = text.find_last_of("/\\");
  std::string_view name = cut == std::string_view::npos ? text : text.substr(cut + 1);
  if (name.empty() || name == "." || name == ".." || !utf8::is_valid(name)) {
    return std::nullopt;
  }
  return std::string(name);
}

std::optional<std::string> repo_toplevel_name(const std::filesystem::path& dir) {
  auto top = git_stdout_in(dir, {"rev-parse", "--show-toplevel"});
  if (!top) return std::nullopt;
  return last_component(*top);
}

std::optional<uint64_t> parse_count(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), n);
  if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return n;
}

std::filesystem::path cwd_or_dot() {
  std::error_code ec;
  auto p = std::filesystem::current_path(ec);
  return ec ? std::filesystem::path(".") : p;
}

}  // namespace

Stamp stamp_in(const std::filesystem::path& dir) {
  Stamp s;
  s.machine = machine::hostname();
  s.project = repo_toplevel_name(dir)
                  .or_else([&] { return last_component(dir.string()); })
                  .value_or("unknown");
  auto head = git_answer_in(dir, {"rev-parse", "HEAD"});
  s.head_sha = head.out;
  s.branch = git_stdout_in(dir, {"rev-parse", "--abbrev-ref", "HEAD"});
  if (auto subject = git_stdout_in(dir, {"log", "-1", "--pretty=%s"})) {
    s.head_subject = cap_subject_72(*subject);
  }
  // Outside a repository git answers and there is simply no head to stamp.
  if (!head.answered && !warned_no_head.exchange(true)) {
    std::fputs("WARNING: git unavailable / timed out (>500ms); stamping machine+project only\n",
               stderr);
  }
  return s;
}

Stamp stamp() { return stamp_in(cwd_or_dot()); }

void silence_stamp_warning() { warned_no_head = true; }

std::string head_branch_or_empty(const std::filesystem::path& path) {
  auto out = run_untimed("git", {"-C", path.string(), "symbolic-ref", "--short", "-q", "HEAD"});
  if (!out || !utf8::is_valid(*out)) return {};
  return std::string(text::trim_whitespace(*out));
}

bool is_commit_id(std::string_view text) {
  if (text.size() < 4 || text.size() > 40) return false;
  for (char c : text) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

std::optional<uint64_t> commits_since(const std::filesystem::path& dir, std::string_view commit) {
  if (!is_commit_id(commit)) return std::nullopt;
  return parse_count(git_stdout_in(dir, {"rev-list", "--count", std::string(commit) + "..HEAD"}));
}

std::optional<uint64_t> commits_unpulled(const std::filesystem::path& dir) {
  return parse_count(git_stdout_in(dir, {"rev-list", "--count", "HEAD..@{upstream}"}));
}

std::optional<uint64_t> commits_since_cwd(std::string_view commit) {
  return commits_since(cwd_or_dot(), commit);
}

std::optional<uint64_t> commits_unpulled_cwd() { return commits_unpulled(cwd_or_dot()); }

}  // namespace common::git
