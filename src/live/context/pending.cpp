// Drop files left in `.claude` folded into the stored context at download.

#include <sys/stat.h>

#include "common/utf8.h"
#include "common/file.h"
#include "common/console.h"
#include "common/id_validate.h"
#include "common/time.h"
#include "common/tracked.h"
#include "live/context.h"

namespace live::context {
namespace {

struct Kind {
  const char* name;   // as the warning names it
  const char* suffix;
  const char* label;
};
constexpr Kind KINDS[] = {{"commune", "-commune.md", "Pending Commune"},
                          {"signoff", "-signoff.md", "Pending Signoff"}};

struct Drop {
  std::string text;
  int64_t mtime = 0;
};

// The download takes in what the wrapper leaves for being too large to
// prompt with, so its bound is far above the wrapper's; it only keeps a
// device in a drop file's place from filling the memory.
constexpr size_t MAX_PENDING_DROP_BYTES = 64u << 20;

// A drop file lies in a folder any checkout can fill: only a regular file of
// its own, within the bound, is read. A link could pull any file the
// user can read into the agent's context, a pipe would hang the download and
// a device would fill the memory.
std::optional<Drop> read_drop(const std::filesystem::path& dir, const std::string& name) {
  auto relative = std::filesystem::path(".claude") / name;
  auto text = common::file::read_regular_under(dir, relative, MAX_PENDING_DROP_BYTES);
  if (!text || !common::utf8::is_valid(*text)) return std::nullopt;
  struct stat st{};
  int64_t mtime = ::lstat((dir / relative).c_str(), &st) == 0 ? st.st_mtim.tv_sec : 0;
  return Drop{std::move(*text), mtime};
}

std::string section_text(const Kind& kind, const Drop& drop) {
  std::string section = "\n## " + std::string(kind.label) + " (written " +
                        common::time::format_local_offset(drop.mtime) + ")\n" + drop.text;
  if (!drop.text.ends_with('\n')) section += '\n';
  return section;
}

// Adds `section` after the last byte of `target`, never rewriting what is
// there: the whole file with the section is read, extended and renamed over
// it under the agent's lock, so a reader meets the old file or the new one,
// never half a section, and no other writer of ours is lost. The system's
// error on failure.
std::error_code append_to(const std::filesystem::path& target, std::string_view agent_id,
                          std::string_view section) {
  std::error_code ec;
  std::filesystem::create_directories(target.parent_path(), ec);
  auto lock = lock_context(agent_id);
  if (!lock) return lock.error();
  std::string contents;
  if (auto text = common::file::read_to_string(target)) {
    contents = std::move(*text);
  } else if (text.error() != std::errc::no_such_file_or_directory) {
    return text.error();
  }
  contents += section;
  if (auto written = replace_context_file(target, contents); !written) return written.error();
  return {};
}

}  // namespace

bool append_pending_sections(std::string& payload, const std::filesystem::path& dir,
                             std::string_view self_id) {
  if (!common::id_validate::validate_id(self_id)) return false;
  bool added = false;
  bool worktree_ensured = false;
  auto target = live_context_path(self_id);
  for (const auto& kind : KINDS) {
    std::string name = std::string(self_id) + kind.suffix;
    auto drop_file = dir / ".claude" / name;
    auto drop = read_drop(dir, name);
    if (!drop) continue;
    // Only a drop to fold needs the worktree; a download of an agent with
    // nothing pending creates nothing in the store.
    if (!worktree_ensured) {
      (void)common::tracked::ensure_agent_worktree(self_id);
      worktree_ensured = true;
    }
    std::string section = section_text(kind, *drop);
    if (auto ec = append_to(target, self_id, section)) {
      common::console::eprint_warning("psyche-download: failed to append pending " +
                                      std::string(kind.name) + " for " + std::string(self_id) +
                                      " to " + target.string() + ": " + ec.message() +
                                      " (drop file retained for retry)");
      continue;
    }
    std::error_code ec;
    std::filesystem::remove(drop_file, ec);
    if (!payload.empty() && !payload.ends_with('\n')) payload += '\n';
    payload += section;
    added = true;
  }
  return added;
}

}  // namespace live::context
