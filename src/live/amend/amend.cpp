/*
 * Adds a dated section to the end of an agent's stored context and commits the result. The command
 * takes the text from its words or from the input stream and hands it to the function that checks
 * it, finds the agent's folder and has the file rewritten under the context lock. Only after that
 * write do the commune cursor, the tracked record and the commit follow. Errors up to the write
 * come back as text and end the run, while trouble with the tracked store or the commit is only
 * warned about, through one flag shared by the whole process.
 */
#include <atomic>
#include <cstdio>

#include "common/console.h"
#include "common/delivery.h"
#include "common/file.h"
#include "common/id_validate.h"
#include "common/time.h"
#include "common/try.h"
#include "common/utf8.h"
#include "common/vellary/paths.h"
#include "live/amend.h"
#include "live/context.h"

namespace live::amend {
namespace {

namespace tracked = common::tracked;

constexpr std::string_view KIND = "amend-signoff";
constexpr std::string_view CONTEXT_FILE = "live_context.md";

// Shared by the two places that warn, so a run whose worktree and commit both fail prints one
// line, not two.
std::atomic<bool> commit_warned{false};

// The agent's folder in the tracked store, or a plain folder in its place
// when the store cannot take it (the amendment is kept, uncommitted).
std::expected<std::filesystem::path, std::string> agent_folder(std::string_view self_id) {
  auto worktree = tracked::ensure_agent_worktree(self_id);
  if (worktree) return *worktree;
  // A refused id is the one store error that ends the amendment. Other kinds fall through to the
  // plain folder below.
  if (worktree.error().kind == tracked::TrackedError::Kind::InvalidId) {
    return std::unexpected("INVALID_ID:" + common::console::one_line(self_id));
  }
  auto folder = common::vellary::agent_worktree_path(self_id);
  if (auto ec = common::file::create_private_dirs(folder)) {
    return std::unexpected("failed to create worktree dir: " + ec.message());
  }
  warn_tracked_commit_failed_once(self_id, worktree.error());
  return folder;
}

// Reads, extends and replaces the file as one step under the agent's
// context lock, so that another writer of the tool is never overwritten.
std::expected<void, std::string> append_section(std::string_view self_id,
                                                const std::filesystem::path& file,
                                                std::string_view body) {
  // Held by this local until the function returns, so it covers both the read and the replacement.
  // If it were taken after the read, two amendments could start from the same text and the second
  // would drop the first one's section.
  auto lock = context::lock_context(self_id);
  if (!lock) return std::unexpected("failed to lock context file: " + lock.error().message());
  auto previous = common::file::read_to_string(file);
  if (!previous) return std::unexpected("failed to read context file: " + previous.error().message());
  // Readers of the stored context count a file that is not UTF-8 as absent, so a section added to
  // one would be reported as stored and never shown.
  if (!common::utf8::is_valid(*previous)) {
    return std::unexpected(std::string("failed to read context file: not valid UTF-8"));
  }
  std::string timestamp = common::time::format_local_offset(common::time::now_epoch_secs());
  std::string content = amended_content(*previous, timestamp, common::git::stamp(), body);
  if (auto written = context::replace_context_file(file, content); !written) {
    return std::unexpected("failed to write amended context: " + written.error().message());
  }
  return {};
}

}  // namespace

std::string amended_content(std::string_view previous, std::string_view timestamp,
                            const common::git::Stamp& stamp, std::string_view body) {
  // Trimming first gives exactly one blank line before the heading however the file ended: "a" and
  // "a\n\n" both become "a\n\n## Post-Signoff...".
  std::string out(common::utf8::trim_unicode_white_space_end(previous));
  out += "\n\n## Post-Signoff Amendment (";
  out += timestamp;
  out += ")\n";
  out += common::git::yaml_frontmatter(stamp);
  out += body;
  out += '\n';
  return out;
}

void warn_tracked_commit_failed_once(std::string_view id, const tracked::TrackedError& error) {
  // The exchange sets the flag and returns its old value in one step, so of several threads
  // failing together just one sees false and prints.
  if (commit_warned.exchange(true)) return;
  std::fprintf(stderr,
               "WARNING: tracked commit failed for %s: %s (payload still on disk; further failures "
               "silenced)\n",
               common::console::one_line(id).c_str(), common::console::one_line(error.display()).c_str());
}

std::expected<AmendSignoffOutcome, std::string> amend_signoff_result(std::string_view self_id,
                                                                     std::string_view body) {
  std::string_view trimmed = common::utf8::trim_unicode_white_space(body);
  if (trimmed.empty()) return std::unexpected(std::string("empty amendment body"));
  // The id becomes a folder, a lock file and a branch: checked before any of them.
  if (!common::id_validate::validate_id(self_id)) {
    return std::unexpected("INVALID_ID:" + common::console::one_line(self_id));
  }
  TRY_ASSIGN(auto folder, agent_folder(self_id));
  auto file = folder / CONTEXT_FILE;
  std::error_code ec;
  // With an error code the check does not throw. A path that cannot be examined gives false and is
  // answered as no stored context.
  if (!std::filesystem::exists(file, ec)) {
    return std::unexpected("NO-CONTEXT:" + std::string(self_id) +
                           " (nothing to amend — no stored context)");
  }
  TRY(append_section(self_id, file, trimmed));

  // Reached only once the section is on disk, so the cursor does not move for an amendment that
  // was refused or not written.
  common::vellary::write_last_commune_epoch_now(self_id);
  std::vector<std::string> files{std::string(CONTEXT_FILE)};
  // The record joins the commit only when it was written.
  if (context::bump_tracked_here(self_id, "signoff")) files.emplace_back("info.json");
  std::string subject = tracked::compose_commit_subject(KIND, self_id, "live_context", trimmed);
  if (auto committed = tracked::commit_agent_payload(self_id, files, subject); !committed) {
    warn_tracked_commit_failed_once(self_id, committed.error());
  }
  return AmendSignoffOutcome{};
}

int run_amend_signoff(const AmendSignoffOptions& options, std::FILE* in) {
  std::string body;
  if (options.message.empty()) {
    auto read = common::delivery::read_message_input(in, "amendment");
    if (!read) {
      std::fprintf(stderr, "%s\n", read.error().c_str());
      return 1;
    }
    body = std::move(*read);
  } else {
    // The words "fix", "the", "test" become "fix the test". An empty word still gets its blank,
    // and a body of blanks alone is refused later as empty.
    for (size_t i = 0; i < options.message.size(); ++i) {
      if (i > 0) body += ' ';
      body += options.message[i];
    }
  }
  auto outcome = amend_signoff_result(options.self_id, body);
  if (!outcome) {
    std::fprintf(stderr, "%s\n", common::console::one_line(outcome.error()).c_str());
    return 1;
  }
  std::printf("Amended %s\n", options.self_id.c_str());
  return 0;
}

}  // namespace live::amend
