// Drop files left in `.claude` folded into the stored context at download.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/console.h"
#include "common/id_validate.h"
#include "common/time.h"
#include "common/tracked.h"
#include "common/vellary.h"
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

std::string written_time(const std::filesystem::path& file) {
  struct stat st{};
  int64_t when = ::stat(file.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_mtim.tv_sec)
                                                 : common::time::now_epoch_secs();
  return common::time::format_local_offset(when);
}

std::string section_text(const Kind& kind, const std::filesystem::path& drop,
                         const std::string& text) {
  std::string section = "\n## " + std::string(kind.label) + " (written " + written_time(drop) +
                        ")\n" + text;
  if (!text.ends_with('\n')) section += '\n';
  return section;
}

// Appends `section` after the last byte of `target`, never rewriting what is
// there; the system's error on failure.
std::error_code append_to(const std::filesystem::path& target, std::string_view agent_id,
                          std::string_view section) {
  std::error_code ec;
  std::filesystem::create_directories(target.parent_path(), ec);
  auto lock = lock_context(agent_id);
  if (!lock) return lock.error();
  int fd = ::open(target.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::error_code(errno, std::generic_category());
  size_t done = 0;
  while (done < section.size()) {
    ssize_t n = ::write(fd, section.data() + done, section.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ec = std::error_code(errno, std::generic_category());
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0 && !ec) ec = std::error_code(errno, std::generic_category());
  return ec;
}

}  // namespace

bool append_pending_sections(std::string& payload, const std::filesystem::path& dir,
                             std::string_view self_id) {
  if (!common::id_validate::validate_id(self_id)) return false;
  bool added = false;
  bool worktree_ensured = false;
  auto target = live_context_path(self_id);
  for (const auto& kind : KINDS) {
    auto drop = dir / ".claude" / (std::string(self_id) + kind.suffix);
    auto text = read_utf8_file(drop);
    if (!text) continue;
    // Only a drop to fold needs the worktree; a download of an agent with
    // nothing pending creates nothing in the store.
    if (!worktree_ensured) {
      (void)common::tracked::ensure_agent_worktree(self_id);
      worktree_ensured = true;
    }
    std::string section = section_text(kind, drop, *text);
    if (auto ec = append_to(target, self_id, section)) {
      common::console::eprint_warning("psyche-download: failed to append pending " +
                                      std::string(kind.name) + " for " + std::string(self_id) +
                                      " to " + target.string() + ": " + ec.message() +
                                      " (drop file retained for retry)");
      continue;
    }
    std::error_code ec;
    std::filesystem::remove(drop, ec);
    if (!payload.empty() && !payload.ends_with('\n')) payload += '\n';
    payload += section;
    added = true;
  }
  return added;
}

}  // namespace live::context
