// Moves a session started from an older plugin version folder to the newest
// installed one: the environment file's `VELL`/`LIVE` lines are pointed at
// the newer executable, and that executable, its hook list and its slash
// commands are copied back into the running version's folder, from which
// Claude Code may go on loading this session's hooks and commands.
//
// Plugin layout (VERSION a build's version as its folder is named:
// "1.11.0", or "1.11.0-STAMP" for a stamped build): PLUGIN/VERSION/vell, PLUGIN/VERSION/hooks/hooks.json,
// PLUGIN/VERSION/commands/*.md; a version folder holding `.orphaned_at` is
// about to be collected.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

#include "common/console.h"
#include "common/env.h"
#include "common/fd.h"
#include "common/file.h"
#include "common/text.h"
#include "live/session_start.h"

namespace live::session_start {
namespace {

namespace fs = std::filesystem;
using common::fd::last_error;

// Far above the number of commands a plugin ships.
constexpr size_t MAX_COMMANDS = 256;
// A command or hook list is read whole to tell it from its copy; the
// executable, megabytes, only by its size and time.
constexpr size_t COMPARED_UP_TO = 1u << 20;

bool entry_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

std::error_code copy_fd(int from, int to) {
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(from, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    if (n == 0) return {};
    if (auto ec = common::file::write_all(to, std::string_view(buf, static_cast<size_t>(n)))) {
      return ec;
    }
  }
}

// Whether the file at `to` holds the `size` bytes of the open file `src`
// (whose offset is put back). An editor or installer may leave a changed
// file with the size and time it had.
bool same_content(int src, const fs::path& to, size_t size) {
  if (size > COMPARED_UP_TO) return true;
  auto ours = common::file::read_regular_fd(src, COMPARED_UP_TO);
  bool rewound = ::lseek(src, 0, SEEK_SET) == 0;
  auto theirs = common::file::read_regular_file(to, COMPARED_UP_TO);
  return rewound && ours && theirs && *ours == *theirs;
}

// Replaces `to` with a copy of `from` carrying its mode and modification
// time. The target may be an executable that is running (the hook itself):
// it is never written in place, and a copy that already matches in size,
// time and (for a small file) content is left alone.
std::expected<void, std::error_code> copy_replacing(const fs::path& from, const fs::path& to) {
  auto src = common::fd::Fd::open(from, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (!src) return std::unexpected(src.error());
  struct stat st {};
  if (::fstat(src->get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    auto ec = S_ISREG(st.st_mode) ? last_error() : std::make_error_code(std::errc::invalid_argument);
    return std::unexpected(ec);
  }
  struct stat dst {};
  if (::stat(to.c_str(), &dst) == 0 && S_ISREG(dst.st_mode) && dst.st_size == st.st_size &&
      dst.st_mtim.tv_sec == st.st_mtim.tv_sec && dst.st_mtim.tv_nsec == st.st_mtim.tv_nsec &&
      same_content(src->get(), to, static_cast<size_t>(st.st_size))) {
    return {};
  }
  return common::file::atomic_replace(to, {.mode = st.st_mode & 07777}, [&](int fd) {
    if (auto ec = copy_fd(src->get(), fd)) return ec;
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    return ::futimens(fd, times) == 0 ? std::error_code() : last_error();
  });
}

// The environment file with every `VELL`/`LIVE` line pointing at `exe`.
std::string rewrite_env_lines(std::string_view text, const std::string& exe) {
  auto vell = env_line("VELL", exe);
  auto live = env_line("LIVE", exe + " live");
  std::string out;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // A path no line can carry leaves the old line in place.
    if (line.starts_with("export VELL=") && vell) {
      out += *vell;
    } else if (line.starts_with("export LIVE=") && live) {
      out += *live;
    } else {
      out += line;
      out += '\n';
    }
  }
  return out;
}

// Never a FIFO or device in its place, nor more than any such file holds.
constexpr size_t MAX_ENV_FILE_BYTES = 16u << 20;

StepOutcome rewrite_env_file(const std::string& exe) {
  auto file = common::env::get_non_empty("CLAUDE_ENV_FILE");
  if (!file) return {};
  auto text =
      common::file::read_regular_file(*file, MAX_ENV_FILE_BYTES, common::file::Links::Follow);
  if (!text) {
    return std::unexpected("the environment file cannot be read: " +
                           common::file::read_failure_text(text.error(), MAX_ENV_FILE_BYTES));
  }
  struct stat st {};
  mode_t mode = ::stat(file->c_str(), &st) == 0 ? (st.st_mode & 07777) : 0600;
  if (auto written = common::file::atomic_write_string(*file, rewrite_env_lines(*text, exe), mode);
      !written) {
    return std::unexpected("the environment file cannot be rewritten: " +
                           written.error().message());
  }
  return {};
}

// The slash commands of the newer version, each regular file copied over
// its namesake (a command the newer version dropped is left in place).
// Claude Code may read the session's commands from the old folder too.
void backfill_commands(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::directory_iterator it(from, ec);
  if (ec) return;
  bool made = false;
  size_t copied = 0;
  for (; it != fs::directory_iterator() && copied < MAX_COMMANDS; it.increment(ec)) {
    if (ec) break;
    std::error_code kind;
    if (!it->is_regular_file(kind) || it->is_symlink(kind)) continue;
    if (!made) {
      fs::create_directories(to, kind);
      made = true;
    }
    std::string name = it->path().filename().string();
    ++copied;
    if (auto done = copy_replacing(it->path(), to / name); !done) {
      std::fprintf(stderr, "[vell] version trampoline: backfill commands/%s failed: %s\n",
                   common::console::one_line(name).c_str(), done.error().message().c_str());
    }
  }
}

}  // namespace

StepOutcome version_trampoline() {
  // Outside a plugin's version folders there is nothing to move.
  auto exe = executable_path();
  if (!exe) return {};
  size_t last = exe->rfind('/');
  if (last == std::string::npos || last == 0) return {};
  size_t before = exe->rfind('/', last - 1);
  if (before == std::string::npos) return {};
  std::string file_name = exe->substr(last + 1);
  std::string running_name = exe->substr(before + 1, last - before - 1);
  std::string plugin = exe->substr(0, before);
  auto running = common::text::parse_build_version(running_name);
  if (!running) return {};

  fs::path plugin_dir = plugin.empty() ? fs::path("/") : fs::path(plugin);
  std::error_code ec;
  fs::directory_iterator it(plugin_dir, ec);
  if (ec) return {};
  common::text::BuildVersion best = *running;
  std::optional<std::string> chosen;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    auto version = common::text::parse_build_version(name);
    if (!version) continue;
    if (entry_exists(it->path() / ".orphaned_at")) continue;
    if (*version > best && entry_exists(it->path() / file_name)) {
      best = *version;
      chosen = name;
    }
  }
  if (!chosen) return {};

  fs::path running_dir = plugin_dir / running_name;
  fs::path chosen_dir = plugin_dir / *chosen;
  auto rewritten = rewrite_env_file(plugin + "/" + *chosen + "/" + file_name);
  std::fprintf(stderr, "[vell] version trampoline: upgrading from %s to %s\n",
               running_name.c_str(), chosen->c_str());

  if (entry_exists(chosen_dir / file_name)) {
    if (auto done = copy_replacing(chosen_dir / file_name, running_dir / file_name); !done) {
      std::fprintf(stderr, "[vell] version trampoline: backfill binary failed: %s\n",
                   done.error().message().c_str());
    }
  }
  fs::path hooks = chosen_dir / "hooks" / "hooks.json";
  if (entry_exists(hooks)) {
    fs::create_directories(running_dir / "hooks", ec);
    if (auto done = copy_replacing(hooks, running_dir / "hooks" / "hooks.json"); !done) {
      std::fprintf(stderr, "[vell] version trampoline: backfill hooks.json failed: %s\n",
                   done.error().message().c_str());
    }
  }
  backfill_commands(chosen_dir / "commands", running_dir / "commands");
  return rewritten;
}

}  // namespace live::session_start
