/*
 * Stores the live and project parts of an answer as whole replacement files and commits each to
 * its tracked worktree. store_slices decides which parts are worth keeping and hands each to its
 * own store function, which prepares the worktree, takes the agent's lock, replaces the file and
 * then commits. Failures are reported on standard error under the writer's name and are not
 * returned, so trouble with the live part does not stop the project part.
 */
#include <sys/stat.h>

#include <cstdio>

#include "common/tracked.h"
#include "common/vellary.h"
#include "live/context.h"

namespace live::context {
namespace {

namespace fs = std::filesystem;

// The explicit length is needed because `%s` alone would expect a terminating null, which a name
// given as pointer and size need not have.
void say(const SliceWriter& writer, const std::string& text) {
  std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(writer.name.size()), writer.name.data(),
               text.c_str());
}

// The writer's body, when set, takes the place of the slice text in the commit subject.
std::string subject(const SliceWriter& writer, std::string_view self_id, std::string_view scope,
                    std::string_view slice) {
  return common::tracked::compose_commit_subject(writer.kind, self_id, scope,
                                                 writer.body ? *writer.body : slice);
}

// The user may have opened the file up for other readers: a replacement
// keeps the mode it had.
std::expected<void, std::error_code> replace_file(const fs::path& target, std::string_view text) {
  struct stat st{};
  // Keeps only the permission bits, so 0100640 gives 0640; a file that cannot be examined gets
  // 0600.
  mode_t mode = ::stat(target.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0600;
  return common::file::atomic_write_string(target, text, mode);
}

// An absent slice is not blank. The callers rely on this to tell an answer without the part from
// one that left it empty.
bool is_blank(const std::optional<std::string>& slice) {
  return slice && common::envelope::trim_unicode(*slice).empty();
}

}  // namespace

// Replaces the agent's whole live context with `slice`, without checking for blank text;
// store_slices does that beforehand.
void store_live_slice(std::string_view self_id, std::string_view slice, const SliceWriter& writer) {
  std::string id(self_id);
  auto worktree = common::tracked::ensure_agent_worktree(self_id);
  if (!worktree) {
    say(writer, "ensure_agent_worktree(" + id + ") failed: " + worktree.error().display() +
                    " (skipping live slot)");
    return;
  }
  // The lock object lives until the function returns, so the commit below happens under it as well
  // as the write.
  auto lock = lock_context(self_id);
  // A failed lock is turned into a failed write, so one branch reports both and the file is never
  // replaced without the lock.
  auto written = lock ? replace_file(*worktree / "live_context.md", slice)
                      : std::expected<void, std::error_code>(std::unexpected(lock.error()));
  if (!written) {
    say(writer, "write live_context.md for " + id + " failed: " + written.error().message() +
                    " (continuing)");
    return;
  }
  // The commit comes after the replacement, so if it fails the new text is still on disk.
  auto committed = common::tracked::commit_agent_payload(
      self_id, {"live_context.md"}, subject(writer, self_id, "live_context", slice));
  if (!committed) {
    say(writer, "commit_agent_payload for " + id + " failed: " + committed.error().display() +
                    " (payload on disk)");
  }
}

void store_project_slice(std::string_view self_id, std::string_view slice,
                         const SliceWriter& writer) {
  auto names = common::vellary::derive_current_repo_names();
  // Outside any named repository there is no project file to write, and the slice is dropped
  // without a message.
  if (names.empty()) return;
  const std::string& repo = names[0];
  std::string id(self_id);
  fs::path folder = common::vellary::project_worktree_path(repo);
  // A plain folder in the worktree's place would keep git from ever adding
  // the worktree there; the store's own adoption only runs from here.
  if (auto worktree = common::tracked::ensure_project_worktree(repo); !worktree) {
    // Unlike the live slot, this one carries on without a worktree: the file goes into a plain
    // private folder, and only failing to create that folder gives up.
    say(writer, "ensure_project_worktree(" + repo + ") failed: " + worktree.error().display() +
                    " (writing a plain folder)");
    if (auto ec = common::file::create_private_dirs(folder)) {
      say(writer, "create project dir " + folder.string() + " failed: " + ec.message() +
                      " (skipping project slot)");
      return;
    }
  }
  std::string name = id + ".md";
  fs::path file = folder / name;
  // This is the same per-agent lock as for the live context, although the file lies in the
  // project's folder.
  auto lock = lock_context(self_id);
  auto written = lock ? replace_file(file, slice)
                      : std::expected<void, std::error_code>(std::unexpected(lock.error()));
  if (!written) {
    say(writer, "write project file " + file.string() + " failed: " + written.error().message() +
                    " (continuing)");
    return;
  }
  // The commit is attempted even after the plain folder fallback; its failure is only reported.
  auto committed = common::tracked::commit_project_payload(
      repo, {name}, subject(writer, self_id, "project_context", slice));
  if (!committed) {
    say(writer, "commit_project_payload for " + repo + "/" + id + " failed: " +
                    committed.error().display() + " (payload on disk)");
  }
}

void store_slices(std::string_view self_id, const common::envelope::TwoSlice& slices,
                  const SliceWriter& writer) {
  std::string id(self_id);
  std::string source(writer.source);
  // A missing live slice is worth a message, while a missing project slice is passed over in
  // silence further down.
  if (!slices.live) {
    say(writer, source + " missing <live-context> slice for " + id +
                    "; preserving existing live_context.md");
  } else if (is_blank(slices.live)) {
    // An empty answer is no context: it must never wipe the stored one.
    say(writer, source + " has a blank <live-context> slice for " + id +
                    "; preserving existing live_context.md");
  } else {
    store_live_slice(self_id, *slices.live, writer);
  }
  // The blank test must come first: a slice of only white space is present too, and would
  // otherwise replace the stored project file.
  if (is_blank(slices.project)) {
    say(writer, source + " has a blank <project-context> slice for " + id +
                    "; preserving the project file");
  } else if (slices.project) {
    store_project_slice(self_id, *slices.project, writer);
  }
}

}  // namespace live::context
