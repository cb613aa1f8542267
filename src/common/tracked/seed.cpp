// The seed repository: a bare repository whose branch main holds a single
// bootstrap commit with the empty tree; every worktree branch starts there.
//
// A seed counts as complete when HEAD names refs/heads/main and that branch
// exists. Anything less (a run that died or timed out half way) is finished
// by repeating the steps, each of which is safe to repeat, under the store
// lock so that two processes do not build one seed at the same time.

#include <algorithm>
#include <mutex>

#include "common/file.h"
#include "common/text.h"
#include "common/tracked.h"
#include "common/try.h"
#include "common/vellary/home.h"
#include "common/vellary/paths.h"

namespace common::tracked {
namespace {

using namespace std::chrono_literals;
using std::filesystem::path;

constexpr auto STEP_LIMIT = 2000ms;
constexpr std::string_view MAIN_REF = "refs/heads/main";

bool has_main(const path& seed) { return seed_has_ref(seed, MAIN_REF); }

bool head_on_main(const path& seed) {
  auto head = file::read_to_string(seed / "HEAD");
  return head && text::trim_ascii_white_space(*head) == "ref: " + std::string(MAIN_REF);
}

bool complete(const path& seed) { return head_on_main(seed) && has_main(seed); }

// The seeds this process has pruned; made on first use, so that a process
// that prunes nothing neither builds nor destroys it.
std::mutex pruned_mutex;
std::vector<path>& pruned_seeds() {
  static std::vector<path> seeds;
  return seeds;
}

bool pruned_here(const path& seed) {
  std::lock_guard guard(pruned_mutex);
  return std::ranges::find(pruned_seeds(), seed) != pruned_seeds().end();
}

void mark_pruned_here(const path& seed) {
  std::lock_guard guard(pruned_mutex);
  pruned_seeds().push_back(seed);
}

std::expected<std::string, TrackedError> step(const std::vector<std::string>& args,
                                              std::optional<std::string_view> input = {}) {
  auto r = git::run_git_isolated(args, input, STEP_LIMIT);
  if (!r) return std::unexpected(git_error_to_tracked(r.error()));
  return *r;
}

// An object id that git printed, checked before it goes back onto a git
// command line.
std::expected<std::string, TrackedError> object_id(std::expected<std::string, TrackedError> r,
                                                   const char* what) {
  if (r && !git::is_commit_id(*r)) {
    return std::unexpected(TrackedError::git_failed(std::string("unexpected ") + what + " id: " + *r));
  }
  return r;
}

std::expected<void, TrackedError> build_seed(const path& seed) {
  if (auto ec = file::create_private_dirs(seed)) return std::unexpected(TrackedError::io_error(ec));
  remove_stale_git_locks({seed / "config.lock", seed / "HEAD.lock", branch_lock_path(seed, "main")});
  std::error_code ec;
  std::string s = std::filesystem::absolute(seed, ec).string();
  if (ec) s = seed.string();

  // Re-initialising an existing repository keeps its HEAD, refs and objects.
  TRY(step({"init", "--bare", s}));
  for (auto [key, value] : {std::pair{"gc.worktreePruneExpire", "never"},
                            std::pair{"core.autocrlf", "false"}, std::pair{"core.eol", "lf"}}) {
    TRY(step({"-C", s, "config", key, value}));
  }
  if (!has_main(seed)) {
    // Written, not only named: git reads the empty tree without it, but
    // `git fsck` counts a commit's missing tree as a fault of the store.
    TRY_ASSIGN(auto tree, object_id(step({"-C", s, "hash-object", "-t", "tree", "-w", "--stdin"}, ""),
                                    "tree"));
    TRY_ASSIGN(auto commit,
               object_id(step({"-C", s, "-c", "user.name=" + std::string(BOOTSTRAP_NAME), "-c",
                               "user.email=" + std::string(BOOTSTRAP_EMAIL), "commit-tree", tree,
                               "-m", std::string(SEED_MESSAGE)}),
                         "commit"));
    TRY(step({"-C", s, "update-ref", std::string(MAIN_REF), commit}));
  }
  if (!head_on_main(seed)) {
    TRY(step({"-C", s, "symbolic-ref", "HEAD", std::string(MAIN_REF)}));
  }
  return {};
}

}  // namespace

bool seed_has_ref(const path& seed, std::string_view ref) {
  std::error_code ec;
  if (std::filesystem::exists(seed / ref, ec)) return true;
  // git may have packed the ref away ("<id> <ref>" lines).
  auto packed = file::read_to_string(seed / "packed-refs");
  if (!packed) return false;
  std::string suffix = " " + std::string(ref);
  std::string_view text = *packed;
  for (size_t at = 0; at < text.size();) {
    auto nl = text.find('\n', at);
    auto line = text.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    if (line.ends_with(suffix)) return true;
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  return false;
}

std::expected<void, TrackedError> write_empty_tree(const path& seed) {
  TRY(object_id(step({"-C", seed.string(), "hash-object", "-t", "tree", "-w", "--stdin"}, ""),
                "tree"));
  return {};
}

path tracked_locks_dir() {
  path dir = vellary::tracked_root() / ".locks";
  (void)file::create_private_dirs(dir);  // a failure shows when a lock is opened
  return dir;
}

path store_lock_path() { return tracked_locks_dir() / "store.lock"; }

std::expected<path, TrackedError> ensure_seed() {
  path seed = vellary::seed_path();
  if (complete(seed)) {
    // Tidying only: while another process holds the lock it may be adding
    // a worktree, whose record a prune could remove, so the prune waits for
    // a later call. Once done it is not repeated by this process (a wrapper
    // comes here after every run): making a worktree prunes first anyway.
    if (!pruned_here(seed)) {
      if (auto lock = file::FileLock::acquire(store_lock_path(), 0ms)) {
        if (prune_worktree_records(seed)) mark_pruned_here(seed);
      }
    }
    (void)migrate_legacy(true);
    return seed;
  }
  bool built = false;
  {
    auto lock = file::FileLock::acquire(store_lock_path(), STORE_LOCK_WAIT);
    if (!lock) return std::unexpected(TrackedError::io_error(lock.error()));
    if (!complete(seed)) {
      TRY(build_seed(seed));
      built = true;
    }
  }
  // With the store lock released: migrating adds worktrees, which take it.
  (void)migrate_legacy(!built);
  return seed;
}

}  // namespace common::tracked
