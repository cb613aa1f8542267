// The tracked store as the doctor sees it: the seed, every worktree of an
// agent or project branch with its state, and worktree records whose folder
// has gone.

#include <algorithm>

#include "common/text.h"
#include "common/utf8.h"
#include "common/tracked.h"
#include "common/vellary/paths.h"

namespace common::tracked {
namespace {

using namespace std::chrono_literals;
using std::filesystem::path;
// The limit holds for one git call, not for the whole report: state_of may make two calls for a
// worktree, so the longest possible run of doctor_status grows with the number of worktrees.
constexpr auto STATUS_LIMIT = 500ms;
constexpr std::string_view HEADS = "refs/heads/";

// A failed call and one that printed nothing look the same to the caller, so this serves only
// where both lead to the same answer. Where the failure itself matters, run_git_isolated is called
// directly.
std::string git_or_empty(const std::vector<std::string>& args) {
  auto r = git::run_git_isolated(args, std::nullopt, STATUS_LIMIT);
  return r ? *r : std::string();
}

// Lines of `text` (a line feed ends one; a carriage return before it goes).
std::vector<std::string_view> lines_of(std::string_view text) {
  // The views point into the caller's text, which must outlive them. "a\n\nb\n" gives "a", "" and
  // "b": empty lines are kept, but the final line feed adds no further one.
  std::vector<std::string_view> out;
  for (size_t at = 0; at < text.size();) {
    size_t nl = text.find('\n', at);
    auto line = text.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  return out;
}

std::string_view rtrim(std::string_view s) {
  auto end = s.find_last_not_of(" \t\n\r\v\f");
  return end == std::string_view::npos ? std::string_view() : s.substr(0, end + 1);
}

// "/x/agents/bob" gives "bob". A path that ends in a separator gives an empty name, which
// doctor_status skips.
std::string last_component(std::string_view p) {
  auto slash = p.find_last_of("/\\");
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

std::string first_line(std::string_view text) {
  // Trimming comes first, so that blank lines ahead of a message do not make the result empty.
  text = text::trim_ascii_white_space(text);
  return std::string(text.substr(0, text.find('\n')));
}

// Whether the seed lacks git's empty tree as a stored object. git itself
// answers for that tree without it, so the loose file, else the listing of
// every object the seed holds, is what tells; a seed git cannot list counts
// as holding it.
bool lacks_empty_tree(const path& seed) {
  std::string s = seed.string();
  // Without "-w" hash-object only computes the id and stores nothing, so the question does not
  // create the very object looked for. Asking git also gives the id in the hash format of this
  // seed.
  std::string id = git_or_empty({"-C", s, "hash-object", "-t", "tree", "--stdin"});
  if (!git::is_commit_id(id)) return false;
  std::error_code ec;
  // A loose object lies under the first two digits of its id: "abcd..." is objects/ab/cd... .
  // Finding it here saves the full listing.
  if (std::filesystem::exists(seed / "objects" / id.substr(0, 2) / id.substr(2), ec)) return false;
  // The object may sit in a pack, where no file bears its name; this listing covers packs as well
  // as loose objects.
  auto all = git::run_git_isolated(
      {"-C", s, "cat-file", "--batch-all-objects", "--batch-check=%(objectname)"}, std::nullopt,
      STATUS_LIMIT);
  if (!all) return false;
  for (auto line : lines_of(*all)) {
    if (line == id) return false;
  }
  return true;
}

// The first state that applies wins: broken, dirty, local only, clean. A dirty worktree therefore
// says nothing of its local commits.
WorktreeState state_of(const std::string& worktree, WorktreeScope scope) {
  std::vector<std::string> args{"-C", worktree, "status", "--porcelain"};
  if (scope == WorktreeScope::Agent) {
    // Ends the options, so what follows is read as paths. With nothing but exclusions, git takes
    // the whole worktree less those two files, "top" counting from its root.
    args.emplace_back("--");
    // The agent's record and its session log are the tool's own, rewritten
    // on every trigger and committed only with the log's seal: no work left
    // uncommitted, so they never make the worktree dirty.
    for (const char* own :
         {":(top,exclude,literal)info.json", ":(top,exclude,literal)sessions.log"}) {
      args.emplace_back(own);
    }
  }
  auto read = git::run_git_isolated(args, std::nullopt, STATUS_LIMIT);
  // A worktree git cannot read is no clean one: nothing can be committed there.
  if (!read) return WorktreeState::broken(read.error().display());
  const std::string& status = *read;
  // Porcelain output has a line for each entry, so two lines give dirty(2). By default an
  // untracked folder is one entry, however many files it holds.
  if (!status.empty()) return WorktreeState::dirty(lines_of(status).size());
  std::string count = git_or_empty({"-C", worktree, "rev-list", "--count", "HEAD"});
  // The branch's first commit is not counted as local work: a count of 3 gives local_only(2), a
  // count of 1 is clean. A count that fails or does not parse becomes 0 and also ends as clean;
  // the test for n > 1 keeps the subtraction from wrapping.
  uint64_t n = common::text::parse_u64(count).value_or(0);
  return n > 1 ? WorktreeState::local_only(n - 1) : WorktreeState::clean();
}

}  // namespace

std::string debug(WorktreeScope scope) {
  switch (scope) {
    case WorktreeScope::Agent:
      return "Agent";
    case WorktreeScope::Project:
      return "Project";
    case WorktreeScope::Bare:
      return "Bare";
  }
  // Reached only by a value outside the enumerators; with no default case, a compiler can warn
  // when a new one is not handled.
  return {};
}

std::string debug(const WorktreeState& state) {
  switch (state.kind) {
    case WorktreeState::Kind::Clean:
      return "Clean";
    case WorktreeState::Kind::Dirty:
      return "Dirty { modified: " + std::to_string(state.count) + " }";
    case WorktreeState::Kind::LocalOnly:
      return "LocalOnly { commits: " + std::to_string(state.count) + " }";
    case WorktreeState::Kind::Broken:
      return "Broken { reason: \"" + state.reason + "\" }";
  }
  return {};
}

std::string debug(const WorktreeRow& row) {
  return "WorktreeRow { scope: " + debug(row.scope) + ", name: \"" + row.name + "\", branch: \"" +
         row.branch + "\", state: " + debug(row.state) + " }";
}

std::string debug(const RawWorktreeEntry& e) {
  return "RawWorktreeEntry { path: \"" + e.path + "\", branch: " +
         (e.branch ? "Some(\"" + *e.branch + "\")" : std::string("None")) +
         ", bare: " + (e.bare ? "true" : "false") + ", prunable: " + (e.prunable ? "true" : "false") +
         " }";
}

std::vector<RawWorktreeEntry> parse_worktree_porcelain(std::string_view input) {
  std::string text;
  // Records are split at "\n\n", which "\r\n\r\n" does not contain, so line ends are made uniform
  // first. A carriage return elsewhere is kept.
  for (size_t i = 0; i < input.size(); ++i) {
    if (input[i] == '\r' && i + 1 < input.size() && input[i + 1] == '\n') continue;
    text += input[i];
  }
  std::vector<RawWorktreeEntry> out;
  for (size_t at = 0; at <= text.size();) {
    size_t gap = text.find("\n\n", at);
    std::string_view record = std::string_view(text).substr(
        at, gap == std::string::npos ? std::string_view::npos : gap - at);
    // Past the last record `at` goes beyond the end, which stops the loop. A listing that ends in
    // a blank line yields one more, empty record, dropped below for want of a path.
    at = gap == std::string::npos ? text.size() + 1 : gap + 2;
    std::optional<std::string> where;
    RawWorktreeEntry e;
    for (auto raw : lines_of(record)) {
      auto line = rtrim(raw);
      if (line.empty()) continue;
      if (line.starts_with("worktree ")) {
        where = std::string(line.substr(9));
      } else if (line.starts_with("branch ")) {
        e.branch = std::string(line.substr(7));
      } else if (line == "bare") {
        e.bare = true;
      } else if (line == "prunable" || line.starts_with("prunable ")) {
        e.prunable = true;
      }
    }
    // Only a "worktree" line makes an entry. A detached worktree has one but no "branch" line, so
    // its branch stays unset.
    if (!where) continue;
    e.path = std::move(*where);
    out.push_back(std::move(e));
  }
  return out;
}

// "refs/heads/a-bob" gives Agent and "bob"; "refs/heads/main" gives nothing, and so does a bare
// "refs/heads/a-".
std::optional<std::pair<WorktreeScope, std::string>> reverse_map_branch(std::string_view branch) {
  if (!branch.starts_with(HEADS)) return std::nullopt;
  branch.remove_prefix(HEADS.size());
  for (auto [prefix, scope] : {std::pair{"a-", WorktreeScope::Agent},
                               std::pair{"p-", WorktreeScope::Project}}) {
    if (branch.starts_with(prefix)) {
      // The 2 is the length of either prefix; a prefix of another length would need its own.
      auto rest = branch.substr(2);
      if (rest.empty()) return std::nullopt;
      return std::pair{scope, std::string(rest)};
    }
  }
  return std::nullopt;
}

// "Removing worktrees/bob: reason" gives "bob": the name runs from the mark to the first colon or
// white space. Other lines are passed over.
std::vector<std::string> parse_prune_orphans(std::string_view text) {
  std::vector<std::string> out;
  constexpr std::string_view MARK = "worktrees/";
  for (auto raw : lines_of(text)) {
    auto line = text::trim_ascii_white_space(raw);
    auto mark = line.find(MARK);
    if (!line.starts_with("Removing") || mark == std::string_view::npos) continue;
    auto rest = line.substr(mark + MARK.size());
    auto end = rest.find_first_of(": \t\n\r\v\f");
    auto name = rest.substr(0, end);
    if (!name.empty()) out.emplace_back(name);
  }
  return out;
}

DoctorStatus doctor_status() {
  DoctorStatus status;
  auto version = git::run_git_isolated({"--version"}, std::nullopt, STATUS_LIMIT);
  // Only a failure to start git counts as missing; after a timeout or an error exit the report
  // goes on.
  if (!version && version.error().kind == git::GitError::Kind::SpawnFailed) {
    status.git_missing = true;
    return status;
  }
  path seed_dir = vellary::seed_path();
  std::error_code ec;
  if (!std::filesystem::exists(seed_dir / "HEAD", ec)) return status;
  std::string seed = seed_dir.string();

  auto listing_run =
      git::run_git_isolated({"-C", seed, "worktree", "list", "--porcelain"}, std::nullopt,
                            STATUS_LIMIT);
  // A timeout does not mark the seed unreadable; it only leaves the listing, and so the rows,
  // empty.
  if (!listing_run && listing_run.error().kind == git::GitError::Kind::NonZeroExit) {
    status.seed_unreadable = first_line(listing_run.error().display());
  }
  status.empty_tree_missing = !status.seed_unreadable && lacks_empty_tree(seed_dir);
  for (auto& entry : parse_worktree_porcelain(listing_run ? *listing_run : std::string())) {
    if (entry.bare) {
      status.rows.push_back({WorktreeScope::Bare, "", "", WorktreeState::clean()});
    } else if (entry.prunable) {
      std::string name = last_component(entry.path);
      if (!name.empty() && utf8::is_valid(name)) status.orphans.push_back(std::move(name));
    } else if (auto mapped = entry.branch ? reverse_map_branch(*entry.branch) : std::nullopt) {
      status.rows.push_back({mapped->first, mapped->second,
                             entry.branch->substr(HEADS.size()), state_of(entry.path, mapped->first)});
    }
  }
  // git prints this listing on standard error; both streams are read.
  auto dry = git::run_git_isolated_output({"-C", seed, "worktree", "prune", "--dry-run", "--verbose"},
                                          std::nullopt, STATUS_LIMIT);
  // The line feed keeps the last line of one stream from joining the first of the other.
  std::string listing = dry ? dry->out + "\n" + dry->err : std::string();
  for (auto& name : parse_prune_orphans(listing)) {
    // The same record can turn up in both listings; it is reported once.
    if (std::ranges::find(status.orphans, name) == status.orphans.end()) {
      status.orphans.push_back(std::move(name));
    }
  }
  status.seed_initialized = true;
  return status;
}

}  // namespace common::tracked
