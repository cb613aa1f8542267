// The names of the repository the working folder belongs to: what the tool
// means by the current project.

#include "common/process.h"
#include "common/text.h"
#include "common/utf8.h"
#include "common/vellary/history_repo_names.h"

namespace common::vellary {
namespace {

namespace fs = std::filesystem;

std::optional<std::string> usable_name(const fs::path& p) {
  std::string name = p.filename().string();
  if (name.empty() || name == "." || name == ".." || !utf8::is_valid(name)) {
    return std::nullopt;
  }
  return name;
}

}  // namespace

std::optional<std::string> repo_root_dir_name(const fs::path& dir) {
  std::error_code ec;
  fs::path at = fs::absolute(dir, ec).lexically_normal();
  if (ec) return std::nullopt;
  if (!at.has_filename() && at.has_parent_path() && at != at.root_path()) at = at.parent_path();
  for (;;) {
    // Any entry counts: a folder, or the file of a linked worktree.
    if (fs::exists(at / ".git", ec)) return usable_name(at);
    fs::path parent = at.parent_path();
    if (parent == at || parent.empty()) return std::nullopt;
    at = parent;
  }
}

std::optional<std::string> origin_remote_basename(const fs::path& dir) {
  // Asked of git directly, untimed: this is no call of the git runner.
  auto cmd = process::command("git", {"-C", dir.string(), "remote", "get-url", "origin"});
  cmd.err = process::Stream::Null;
  auto out = process::run(cmd);
  if (!out || !out->status.success() || !utf8::is_valid(out->out)) return std::nullopt;
  return parse_remote_basename(text::trim_ascii_white_space(out->out));
}

std::optional<std::string> parse_remote_basename(std::string_view remote) {
  if (remote.empty()) return std::nullopt;
  if (auto slash = remote.rfind('/'); slash != std::string_view::npos) {
    remote = remote.substr(slash + 1);
  }
  if (auto colon = remote.rfind(':'); colon != std::string_view::npos) {
    remote = remote.substr(colon + 1);
  }
  if (remote.ends_with(".git")) remote.remove_suffix(4);
  if (remote.empty()) return std::nullopt;
  return std::string(remote);
}

std::vector<std::string> derive_current_repo_names() {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) return {};
  if (auto root = repo_root_dir_name(cwd)) {
    std::vector<std::string> names{*root};
    if (auto origin = origin_remote_basename(cwd); origin && *origin != *root) {
      names.push_back(*origin);
    }
    return names;
  }
  if (auto own = usable_name(cwd)) return {*own};
  return {};
}

}  // namespace common::vellary
