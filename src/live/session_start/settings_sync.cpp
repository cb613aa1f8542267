// Mirrors `VELL` and `LIVE` of the session's environment file into the `env`
// object of Claude Code's settings.json, touching nothing else in it. The
// file belongs to the user: it is replaced through a temporary and a rename
// (keeping its mode, and writing through a symbolic link to its target),
// and only when the two values drift. What a rename cannot keep, it leaves
// alone with a note: another user's file, a hard link, a read-only file, and
// numbers the JSON reader would write back as other text.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "common/env.h"
#include "common/fd.h"
#include "common/file.h"
#include "common/json.h"
#include "common/utf8.h"
#include "live/session_start.h"

namespace live::session_start {
namespace {

using common::json::Json;
namespace fs = std::filesystem;

constexpr std::string_view VELL_PREFIX = "export VELL=\"";

void report(const std::string& text) {
  std::fprintf(stderr, "[vell] settings.json sync: %s\n", text.c_str());
}

// The quoted value that starts `rest`, escapes undone; nothing without a
// closing quote.
std::optional<std::string> quoted_value(std::string_view rest) {
  std::string out;
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (c == '"') return out;
    if (c == '\\' && i + 1 < rest.size()) {
      char next = rest[i + 1];
      if (next == '\\' || next == '"' || next == '$' || next == '`') {
        out += next;
        ++i;
        continue;
      }
    }
    out += c;
  }
  return std::nullopt;
}

Json vell_live_object(std::string_view vell, std::string_view live) {
  Json env = Json::object();
  env["VELL"] = std::string(vell);
  env["LIVE"] = std::string(live);
  return env;
}

}  // namespace

std::optional<std::string> parse_vell_from_env_file(std::string_view text) {
  std::optional<std::string> found;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!line.starts_with(VELL_PREFIX)) continue;
    if (auto value = quoted_value(line.substr(VELL_PREFIX.size()))) found = std::move(value);
  }
  return found;
}

std::optional<Json> compute_settings_update(const Json& current, std::string_view vell,
                                            std::string_view live) {
  if (!current.is_object()) return std::nullopt;
  auto env = current.find("env");
  if (env != current.end() && env->is_object()) {
    auto v = env->find("VELL");
    auto l = env->find("LIVE");
    if (v != env->end() && l != env->end() && *v == vell && *l == live) return std::nullopt;
  }
  Json updated = current;
  Json& target = updated["env"];  // appended at the end when missing
  if (target.is_object()) {
    target["VELL"] = std::string(vell);
    target["LIVE"] = std::string(live);
  } else {
    target = vell_live_object(vell, live);
  }
  return updated;
}

std::optional<fs::path> settings_path() {
  if (auto config = common::env::get_path("CLAUDE_CONFIG_DIR")) return *config / "settings.json";
  if (auto home = common::env::get_path("HOME")) return *home / ".claude" / "settings.json";
  return std::nullopt;
}

namespace {

// Both files are read through a link, as Claude Code reads them, but never a
// FIFO or device, and only up to a size no such file comes near.
constexpr size_t MAX_READ_BYTES = 16u << 20;

std::expected<std::string, std::error_code> read_bounded(const fs::path& file) {
  return common::file::read_regular_file(file, MAX_READ_BYTES, common::file::Links::Follow);
}

std::string unread_text(std::error_code error) {
  if (error == std::errc::no_such_file_or_directory) return "file missing, skipping";
  return common::file::read_failure_text(error, MAX_READ_BYTES) + ", skipping";
}

// Why the user's file must not be replaced by a new one, or nothing: a
// rename would give another user's file to the caller, split a hard link
// or undo the user's making it read-only, and a number the reader holds as
// a double would come back as other text.
std::optional<std::string> reason_to_leave(const struct stat& st, std::string_view text) {
  if (st.st_uid != ::geteuid()) return "owned by another user, skipping";
  if (st.st_nlink > 1) return "hard-linked, skipping";
  if ((st.st_mode & S_IWUSR) == 0) return "read-only, skipping";
  if (!common::json::numbers_keep_their_text(text)) {
    return "a number would not be written back as it stands, skipping";
  }
  return std::nullopt;
}

}  // namespace

void sync_settings_json() {
  auto env_file = common::env::get_non_empty("CLAUDE_ENV_FILE");
  if (!env_file) return;
  auto env_text = read_bounded(*env_file);
  if (!env_text) return;
  auto vell = parse_vell_from_env_file(*env_text);
  if (!vell) return;
  std::string live = *vell + " live";

  auto file = settings_path();
  if (!file) return report("no home dir");
  auto text = read_bounded(*file);
  if (!text) return report(unread_text(text.error()));
  if (!common::utf8::is_valid(*text)) return report("not UTF-8 text, skipping");
  auto current = common::json::parse_strict(*text);
  if (!current || !current->is_object()) return report("malformed JSON, skipping");
  auto updated = compute_settings_update(*current, *vell, live);
  if (!updated) return;

  auto out = common::json::dump_indented_exact(*updated);
  if (!out) return report("serialize failed: " + out.error());
  // Through a link, the file it points at is the one to replace.
  std::error_code ec;
  fs::path target = fs::is_symlink(*file, ec) ? fs::canonical(*file, ec) : *file;
  if (ec) return report("write failed: " + ec.message());
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0) {
    return report("write failed: " + common::fd::last_error().message());
  }
  if (auto reason = reason_to_leave(st, *text)) return report(*reason);
  mode_t mode = st.st_mode & 07777;
  if (auto written = common::file::atomic_write_string(target, *out, mode); !written) {
    return report("write failed: " + written.error().message());
  }
  std::fprintf(stderr, "[vell] synced settings.json env: VELL=%s LIVE=%s\n", vell->c_str(),
               live.c_str());
}

}  // namespace live::session_start
