// Taking a stamp, and the small repository queries of the context download.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>

#include "common/env.h"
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
  if (!text) return std::nullopt;
  auto n = common::text::parse_u64(*text);
  if (!n) return std::nullopt;
  return *n;
}

// True when no folder from `dir` up to the root holds a `.git` entry or is
// itself shaped like a repository's git folder, and GIT_DIR names none: git
// then finds no repository there either, and a stamp asks it nothing more.
bool outside_any_repository(const std::filesystem::path& dir) {
  if (env::get_non_empty("GIT_DIR")) return false;
  // Git walks up from the folder's real path, past any link that named it.
  std::error_code ec;
  auto at = std::filesystem::canonical(dir, ec);
  if (ec) return false;
  auto present = [](const std::filesystem::path& p) {
    std::error_code e;
    auto type = std::filesystem::symlink_status(p, e).type();
    return type != std::filesystem::file_type::not_found;
  };
  // Git looks no higher than a ceiling folder (given as written; one named
  // through a link is walked past, which only asks git more).
  std::vector<std::filesystem::path> ceilings;
  if (auto text = env::get_non_empty("GIT_CEILING_DIRECTORIES")) {
    for (size_t start = 0; start <= text->size();) {
      size_t end = std::min(text->find(':', start), text->size());
      if (end > start) ceilings.push_back(std::filesystem::path(text->substr(start, end - start))
                                              .lexically_normal());
      start = end + 1;
    }
  }
  for (;;) {
    if (present(at / ".git") || (present(at / "HEAD") && present(at / "objects"))) return false;
    if (!at.has_relative_path()) return true;
    at = at.parent_path();
    for (const auto& ceiling : ceilings) {
      if (at == ceiling || at / "" == ceiling) return true;
    }
  }
}

std::filesystem::path cwd_or_dot() {
  std::error_code ec;
  auto p = std::filesystem::current_path(ec);
  return ec ? std::filesystem::path(".") : p;
}

// The head commit and its branch name in one git call. A head that does not
// resolve (no commit yet) fails both alike; only an answer that is not two
// lines asks again one at a time.
QuietAnswer head_and_branch(const std::filesystem::path& dir, Stamp& s) {
  auto both = git_answer_in(dir, {"rev-parse", "HEAD", "--abbrev-ref", "HEAD"});
  if (both.out) {
    auto cut = both.out->find('\n');
    if (cut != std::string::npos && both.out->find('\n', cut + 1) == std::string::npos) {
      s.head_sha =
          std::string(text::trim_ascii_white_space(std::string_view(*both.out).substr(0, cut)));
      s.branch =
          std::string(text::trim_ascii_white_space(std::string_view(*both.out).substr(cut + 1)));
      return both;
    }
  } else if (!both.answered) {
    return both;
  }
  auto head = git_answer_in(dir, {"rev-parse", "HEAD"});
  s.head_sha = head.out;
  s.branch = git_stdout_in(dir, {"rev-parse", "--abbrev-ref", "HEAD"});
  return head;
}

}  // namespace

Stamp stamp_in(const std::filesystem::path& dir) {
  Stamp s;
  s.machine = machine::hostname();
  // Outside any repository git has nothing to say: it is not asked at all.
  bool outside = outside_any_repository(dir);
  auto top = outside ? std::nullopt : repo_toplevel_name(dir);
  s.project = top.or_else([&] { return last_component(dir.string()); }).value_or("unknown");
  if (!outside) {
    auto head = head_and_branch(dir, s);
    // With no head there is no last commit either.
    if (head.out || !head.answered) {
      if (auto subject = git_stdout_in(dir, {"log", "-1", "--pretty=%s"})) {
        s.head_subject = cap_subject_72(*subject);
      }
    }
    if (!head.answered && !warned_no_head.exchange(true)) {
      std::fputs("WARNING: git unavailable / timed out (>500ms); stamping machine+project only\n",
                 stderr);
    }
  }
  return s;
}

Stamp stamp() { return stamp_in(cwd_or_dot()); }

void silence_stamp_warning() { warned_no_head = true; }

std::string head_branch_or_empty(const std::filesystem::path& path) {
  auto out = run_untimed("git", {"-C", path.string(), "symbolic-ref", "--short", "-q", "HEAD"});
  if (!out || !utf8::is_valid(*out)) return {};
  return std::string(text::trim_ascii_white_space(*out));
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
