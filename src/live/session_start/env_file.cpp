#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/env.h"
#include "common/fd.h"
#include "common/file.h"
#include "common/proc.h"
#include "live/session_start.h"

namespace live::session_start {
namespace {

// Whether the file open as `fd` ends inside a line: another plugin's last
// line without its line feed would swallow the first line appended.
bool ends_mid_line(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) return false;
  char last = '\n';
  return ::pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n';
}

// Appends `text` to the environment file, on a line of its own; nothing to
// do without one.
StepOutcome append_to_env_file(std::string_view text) {
  auto file = common::env::get_non_empty("CLAUDE_ENV_FILE");
  if (!file) return {};
  // Read access only to look at the last byte: a file we may only write is
  // appended to as before.
  auto fd = common::fd::Fd::open(file->c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (!fd) {
    fd = common::fd::Fd::open(file->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  }
  if (!fd) {
    return std::unexpected("the environment file cannot be opened: " + fd.error().message());
  }
  std::string line = ends_mid_line(fd->get()) ? "\n" + std::string(text) : std::string(text);
  if (auto error = common::file::write_all(fd->get(), line)) {
    return std::unexpected("the environment file cannot be written: " + error.message());
  }
  return {};
}

}  // namespace

std::optional<std::string> env_line(std::string_view name, std::string_view value) {
  std::string out = "export " + std::string(name) + "=\"";
  for (char c : value) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return std::nullopt;
    if (c == '\\' || c == '"' || c == '$' || c == '`') out += '\\';
    out += c;
  }
  out += "\"\n";
  return out;
}

std::optional<std::string> executable_path() {
  auto exe = common::proc::running_executable();
  if (!exe) return std::nullopt;
  // A backslash is an ordinary file-name character here: kept as it is.
  return exe->native();
}

StepOutcome write_env_vars() {
  auto exe = executable_path();
  if (!exe) return std::unexpected(std::string("the running executable is not known"));
  auto vell = env_line("VELL", *exe);
  auto live = env_line("LIVE", *exe + " live");
  if (!vell || !live) {
    return std::unexpected(std::string("the executable's path holds a control character"));
  }
  return append_to_env_file(*vell + *live);
}

std::optional<std::string> input_session_id(const InputObject& input) {
  if (!input) return std::nullopt;
  auto id = common::hook_io::text_field(*input, "session_id");
  if (!id || !*id || (*id)->empty()) return std::nullopt;
  return **id;
}

StepOutcome write_session_id(const InputObject& input) {
  auto id = input_session_id(input);
  if (!id) return {};
  auto line = env_line("VELL_SESSION_ID", *id);
  if (!line) return std::unexpected(std::string("the session id holds a control character"));
  return append_to_env_file(*line);
}

}  // namespace live::session_start
