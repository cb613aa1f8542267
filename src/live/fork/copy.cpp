// The copy of one agent's stored context to a new id.

#include <cstdio>

#include "common/console.h"
#include "common/file.h"
#include "common/id_validate.h"
#include "common/tracked.h"
#include "common/try.h"
#include "common/vellary/paths.h"
#include "live/context.h"
#include "live/fork.h"

namespace live::fork {
namespace {

namespace fs = std::filesystem;
using common::console::one_line;

// At most one of the two optionals is set: a memformat that exists but cannot be read leaves its
// reason in memformat_error and does not fail the read.
struct SourceFiles {
  std::string context;
  std::optional<std::string> memformat;  // absent when the source has none
  std::optional<std::string> memformat_error;
};

// Both files as one moment of the source: its writers hold the same lock.
std::expected<SourceFiles, std::string> read_source(std::string_view src, const fs::path& context,
                                                    const fs::path& target) {
  auto copy_failed = [&](const std::error_code& ec) {
    return "COPY_FAILED:" + context.string() + " -> " + target.string() + " (" + ec.message() + ")";
  };
  // Held until this function returns, thus released before fork_files_only locks the new agent.
  // The two locks are not held together, so forks in opposite directions cannot block each other
  // here.
  auto lock = context::lock_context(src);
  if (!lock) return std::unexpected(copy_failed(lock.error()));
  auto text = common::file::read_to_string(context);
  if (!text) return std::unexpected(copy_failed(text.error()));
  SourceFiles files{std::move(*text), std::nullopt, std::nullopt};
  auto memformat = context::memformat_path(src);
  std::error_code ec;
  // A failing existence test counts as no memformat and leaves no error behind.
  if (fs::exists(memformat, ec)) {
    if (auto xml = common::file::read_to_string(memformat)) {
      files.memformat = std::move(*xml);
    } else {
      files.memformat_error = xml.error().message();
    }
  }
  return files;
}

// Returns the refusal text, or an empty string when the ids may be used. Both ids are validated
// before the new one goes into a path, and refused ones pass through one_line because they may
// hold anything.
std::string check_ids(std::string_view src, std::string_view new_id) {
  if (!common::id_validate::validate_id(src)) {
    return "INVALID_SRC:" + one_line(src) + " (" + one_line(src) + ")";
  }
  if (!common::id_validate::validate_id(new_id)) {
    return "INVALID_NEW_ID:" + one_line(new_id) + " (" + one_line(new_id) + ")";
  }
  if (src == new_id) return "INVALID_FORK:" + std::string(src) + " src and new_id must differ";
  std::error_code ec;
  // The info file is what marks a perch. An id that has stored context but no info file is no
  // collision, and its live_context.md is replaced.
  if (fs::exists(common::vellary::info_file(new_id), ec)) {
    return "COLLISION:" + std::string(new_id) + " already has a perch (use a different new_id)";
  }
  return {};
}

}  // namespace

// The steps run from checks to effects: ids, worktrees, source, copy, commit. Failures up to the
// replaced live_context.md are returned; from then on they are printed and the fork goes on.
std::expected<void, std::string> fork_files_only(std::string_view src, std::string_view new_id) {
  if (auto refused = check_ids(src, new_id); !refused.empty()) return std::unexpected(refused);
  (void)common::tracked::ensure_agent_worktree(src);
  (void)common::tracked::ensure_agent_worktree(new_id);

  fs::path source = context::live_context_path(src);
  fs::path target = context::live_context_path(new_id);
  std::error_code ec;
  if (!fs::exists(source, ec)) {
    return std::unexpected("NO_CONTEXT:" + std::string(src) + " (no agents/" + std::string(src) +
                           "/live_context.md — nothing to fork)");
  }
  // The error is not looked at here; a folder that could not be made shows up as a failed lock or
  // replacement below.
  fs::create_directories(target.parent_path(), ec);
  // The source is read completely before the target is locked or written, so an unreadable source
  // leaves the target's files as they were.
  TRY_ASSIGN(auto files, read_source(src, source, target));

  bool memformat_copied = false;
  {
    // The lock covers the file replacements and ends with this block, before the tracked record is
    // bumped and committed.
    auto lock = context::lock_context(new_id);
    if (!lock) {
      return std::unexpected("COPY_FAILED:" + source.string() + " -> " + target.string() + " (" +
                             lock.error().message() + ")");
    }
    if (auto copied = context::replace_context_file(target, files.context); !copied) {
      return std::unexpected("COPY_FAILED:" + source.string() + " -> " + target.string() + " (" +
                             copied.error().message() + ")");
    }
    // Starts with the read error, if there was one. A write is tried just when the read succeeded,
    // so the assignment below cannot overwrite it.
    std::optional<std::string> memformat_error = files.memformat_error;
    if (files.memformat) {
      auto copied_xml = context::replace_context_file(context::memformat_path(new_id),
                                                      *files.memformat);
      if (copied_xml) {
        memformat_copied = true;
      } else {
        memformat_error = copied_xml.error().message();
      }
    }
    if (memformat_error) {
      std::fprintf(stderr, "[fork] memformat copy failed (non-fatal): %s\n",
                   memformat_error->c_str());
    }
  }

  // The commit names just the files this call has written, with info.json joining when
  // bump_tracked_here returns true. A memformat that failed to copy is left out, and the subject's
  // scope then stays "live_context".
  std::vector<std::string> names{"live_context.md"};
  if (memformat_copied) names.emplace_back("memformat.xml");
  if (context::bump_tracked_here(new_id, "commune")) names.emplace_back("info.json");
  std::string subject = common::tracked::compose_commit_subject(
      "context-save", new_id, memformat_copied ? "memformat" : "live_context", "fork");
  if (auto committed = common::tracked::commit_agent_payload(new_id, names, subject); !committed) {
    std::fprintf(stderr, "[fork] tracked commit failed for %s (payload still on disk): %s\n",
                 std::string(new_id).c_str(), one_line(committed.error().display()).c_str());
  }
  return {};
}

}  // namespace live::fork
