// Storing the answer's context slices in the tracked store.

#include <cstdio>

#include "common/file.h"
#include "common/tracked.h"
#include "common/vellary/history_repo_names.h"
#include "common/vellary/paths.h"
#include "live/context.h"
#include "live/echo_commune.h"

namespace live::echo_commune {

namespace fs = std::filesystem;
namespace tracked = common::tracked;

namespace {

// The label is a view that need not end in a null byte, so its length is passed along with it.
void say(std::string_view label, const std::string& text) {
  std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(label.size()), label.data(), text.c_str());
}

std::string subject(std::string_view kind, std::string_view self_id, std::string_view scope,
                    std::optional<std::string_view> body, std::string_view slice) {
  // A body given by the caller wins; without one the slice itself goes into the subject.
  return tracked::compose_commit_subject(kind, self_id, scope, body ? *body : slice);
}

// A repository name fit to be one folder below TRACKED/projects.
bool usable_repo_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

// Whether the slice reached its file.
bool route_live_slice(std::string_view label, std::string_view self_id, const std::string& slice,
                std::string_view kind, std::optional<std::string_view> body) {
  std::string id(self_id);
  auto worktree = tracked::ensure_agent_worktree(self_id);
  if (!worktree) {
    say(label, "ensure_agent_worktree(" + id + ") failed: " + worktree.error().display() +
                   " (skipping live slot)");
    return false;
  }
  // A false from here reaches store_and_send as an unstored slice, which sends no briefs and has
  // the cursor put back.
  if (auto written = common::file::atomic_write_string(*worktree / "live_context.md", slice);
      !written) {
    say(label, "write live_context.md for " + id + " failed: " + written.error().message() +
                   " (continuing)");
    return false;
  }
  auto committed = tracked::commit_agent_payload(
      self_id, {"live_context.md"}, subject(kind, self_id, "live_context", body, slice));
  // A failed commit is only reported: the file is already written, and the result tells whether
  // the slice is on disk, not whether it is in the history.
  if (!committed) {
    say(label, "commit_agent_payload for " + id + " failed: " + committed.error().display() +
                   " (payload on disk)");
  }
  return true;
}

bool route_project_slice(std::string_view label, std::string_view self_id, const std::string& slice,
                   std::string_view kind, std::optional<std::string_view> body) {
  auto names = common::vellary::derive_current_repo_names();
  // Outside a repository there is no project file to write: nothing failed.
  if (names.empty() || !usable_repo_name(names.front())) return true;
  const std::string& repo = names.front();
  // Agents working in one repository share its folder, each with a file named after its id.
  std::string file_name = std::string(self_id) + ".md";
  // The worktree first: git adds no worktree into a folder that already
  // holds a file. When it cannot be made, a plain folder keeps the slice
  // until the store adopts it.
  fs::path folder = common::vellary::project_worktree_path(repo);
  if (auto worktree = tracked::ensure_project_worktree(repo); worktree) {
    // The path the store returns replaces the one computed above, so the write below lands in the
    // worktree that is committed.
    folder = *worktree;
  } else {
    say(label, "ensure_project_worktree(" + repo + ") failed: " + worktree.error().display() +
                   " (writing a plain folder)");
    // A set error code means failure here, the reverse of the expected values tested around it.
    if (auto ec = common::file::create_private_dirs(folder)) {
      say(label, "create project dir " + folder.string() + " failed: " + ec.message() +
                     " (skipping project slot)");
      return false;
    }
  }
  fs::path file = folder / file_name;
  if (auto written = common::file::atomic_write_string(file, slice); !written) {
    say(label, "write project file " + file.string() + " failed: " + written.error().message() +
                   " (continuing)");
    return false;
  }
  // This is tried for the plain folder as well; if it fails, the slice stays on disk and still
  // counts as stored.
  auto committed = tracked::commit_project_payload(
      repo, {file_name}, subject(kind, self_id, "project_context", body, slice));
  if (!committed) {
    say(label, "commit_project_payload for " + repo + "/" + std::string(self_id) +
                   " failed: " + committed.error().display() + " (payload on disk)");
  }
  return true;
}

}  // namespace

std::expected<Routed, std::string> route_two_slice(std::string_view label, std::string_view self_id,
                                                   const live::envelope::TwoSlice& slices,
                                                   std::string_view kind,
                                                   std::optional<std::string_view> body,
                                                   std::string_view source) {
  // Only an empty id gives an error value. Other failures are told on stderr and show in the
  // result as slots not set, so a caller must look at the flags as well.
  if (self_id.empty()) return std::unexpected(std::string(label) + ": empty self_id");
  // The tool's writers of the context files take turns with each other.
  auto lock = live::context::lock_context(self_id);
  if (!lock) {
    // Nothing is written without the lock. Once taken, it stays in scope until the return, so both
    // slices are stored under one turn.
    say(label, "context lock for " + std::string(self_id) + " not taken: " +
                   lock.error().message() + " (nothing stored)");
    return Routed{};
  }
  Routed routed;
  // An answer without a live slice overwrites nothing, and the slot stays unset.
  if (slices.live) {
    routed.live = route_live_slice(label, self_id, *slices.live, kind, body);
  } else {
    say(label, std::string(source) + " missing <live-context> slice for " + std::string(self_id) +
                   "; preserving existing live_context.md");
  }
  // The project slice is tried even when the live one failed, as the two are stored independently.
  // Its absence is not reported, unlike that of the live slice.
  if (slices.project) {
    routed.project = route_project_slice(label, self_id, *slices.project, kind, body);
  }
  return routed;
}

}  // namespace live::echo_commune
