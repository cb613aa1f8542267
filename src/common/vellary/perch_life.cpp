// A perch's life in the store: brought up (its folder, record and `ready`
// marker), its record rewritten or edited, stopped. Every change here that
// can change which perch a session's hooks find is followed by a fresh perch
// stamp, so that no writer can forget it: the stamp is this file's own.
//
// The perch stamp is a token rewritten by every such write. A hook that
// found no perch keeps the token it read before its search; while the token
// is the same the answer stands, without reading the store again.

#include <unistd.h>

#include <string>

#include "common/env.h"
#include "common/file.h"
#include "common/proc.h"
#include "common/random.h"
#include "common/registry.h"
#include "common/types.h"
#include "common/vellary/enumerate.h"
#include "common/vellary/home.h"
#include "common/vellary/names.h"
#include "common/vellary/paths.h"
#include "common/vellary/perch_life.h"
#include "common/vellary/snapshot.h"

namespace common::vellary {
namespace fs = std::filesystem;
namespace {

// Longer than any token an earlier version kept, so none can match one.
constexpr size_t TOKEN_BYTES = 16;

// A fresh token, the held listing kept.
void write_stamp_token() {
  std::string token = random::hex_token(TOKEN_BYTES);
  // A token that cannot be written would leave the old one standing for a
  // stale answer: the stamp is removed instead, and no answer is kept
  // under a missing one.
  // Not flushed to disk: an answer kept under it names the asking process's
  // parent, which no process has after a crash, so a lost token is harmless,
  // and a flush would slow every record write.
  auto where = perch_stamp_path();
  file::Replacement how{.flush = false,
                        .temporary_suffix = ".tmp." + std::to_string(::getpid()) + "." + token};
  if (!file::atomic_write_string(where, token, how)) {
    std::error_code ec;
    std::filesystem::remove(where, ec);
  }
}

// After a perch is brought up: the held listing, which may lack it, is
// dropped too.
void restamp() {
  snapshot::forget();
  write_stamp_token();
}

std::expected<void, std::string> bring_up(std::string_view id, std::string_view mode,
                                          types::PidValue pid, types::PerchState state,
                                          const std::optional<std::string>& session_id,
                                          bool with_ready) {
  auto fail = [&](const std::string& what, const std::string& why) {
    return std::unexpected("SETUP_FAILED: perch " + std::string(id) + ": " + what + ": " + why);
  };
  fs::path folder = perch_dir(id);
  if (auto ec = file::create_private_dirs(inbox_dir_at(folder))) {
    return fail("cannot create its folder", ec.message());
  }
  {
    fs::path record = info_file_at(folder);
    auto lock = file::FileLock::acquire(file::record_lock_path(record), file::RECORD_LOCK_WAIT);
    if (!lock) return fail("cannot lock info.json", lock.error().message());
    auto earlier = types::read_info_at(folder);
    std::string session;
    if (session_id) {
      session = *session_id;
    } else if (auto env = env::get_non_empty("VELL_SESSION_ID")) {
      session = *env;
    } else if (earlier && !earlier->session_id.empty()) {
      session = earlier->session_id;
    } else {
      session = fallback_session_id();
    }
    // Only a live perch records where its session works; a listener has none.
    std::optional<std::string> cwd;
    if (state == types::PerchState::Live) {
      std::error_code ec;
      fs::path here = fs::current_path(ec);
      if (!ec) cwd = to_forward_slash(here);
    }
    auto info = types::InfoJson::make(std::string(id), std::string(mode), 0, session, state,
                                      proc::get_parent_pid(), cwd);
    info.pid = std::move(pid);
    // Setting up a perch whose poll still listens must not hide that poll:
    // "BUSY" would leave `stop` without the pid to end it.
    if (earlier && !info.pid.as_number()) {
      auto live = types::recorded_listener(*earlier);
      if (live && proc::is_recorded_process_alive(*live) &&
          registry::lookup_pid(id, vellary_dir()) == live->pid) {
        info.pid = earlier->pid;
      }
    }
    types::mark_processes(info);
    if (earlier) {
      info.parent_id = earlier->parent_id;
      info.agent_id = earlier->agent_id;
      info.project_history = earlier->project_history;
    }
    auto written = file::atomic_write_string(record, types::to_text(info));
    if (!written) return fail("cannot write info.json", written.error().message());
  }
  if (!with_ready) {
    restamp();
    return {};
  }
  auto ready = file::atomic_write_string(ready_file_at(folder), "");
  restamp();
  if (!ready) return fail("cannot write ready", ready.error().message());
  return {};
}

}  // namespace

path perch_stamp_path() { return vellary_dir() / ".perch-stamp"; }

std::optional<std::string> read_perch_stamp() {
  auto text = file::read_to_string(perch_stamp_path());
  if (!text || text->size() != 2 * TOKEN_BYTES) return std::nullopt;
  return *text;
}

std::optional<std::string> settled_perch_stamp() {
  auto token = read_perch_stamp();
  // A store no writer has stamped yet (or whose stamp a failed write
  // removed) is stamped here, so that the next write changes the token.
  if (!token) {
    restamp();
    token = read_perch_stamp();
  }
  return token;
}

std::expected<void, std::string> set_up_perch(std::string_view id, std::string_view mode,
                                              types::PidValue pid, types::PerchState state,
                                              const std::optional<std::string>& session_id) {
  return bring_up(id, mode, std::move(pid), state, session_id, true);
}

std::expected<void, std::string> record_perch(std::string_view id, std::string_view mode,
                                              types::PidValue pid, types::PerchState state,
                                              const std::optional<std::string>& session_id) {
  return bring_up(id, mode, std::move(pid), state, session_id, false);
}

bool set_up_perch_at(const path& perch_folder, const types::InfoJson& record) {
  if (file::create_private_dirs(inbox_dir_at(perch_folder))) return false;
  if (!file::atomic_write_string(info_file_at(perch_folder), types::to_text(record))) {
    return false;
  }
  (void)file::atomic_write_string(ready_file_at(perch_folder), "");
  restamp();
  return true;
}

bool snapshot::write_record(const path& info_path, std::string_view text) {
  if (!file::atomic_write_string(info_path, text)) return false;
  record_written(info_path, text);
  write_stamp_token();
  return true;
}

void edit_record(const std::filesystem::path& info_path,
                 const std::function<bool(json::Json& document)>& edit) {
  // The same lock as every other read-modify-write of the record (session id
  // patches, history appends), so neither update loses the other's fields.
  auto lock = file::FileLock::acquire(file::record_lock_path(info_path), file::RECORD_LOCK_WAIT);
  if (!lock) return;
  auto text = file::read_to_string(info_path);
  if (!text || !types::parse_info_json(*text)) return;
  auto doc = json::parse_strict(*text);
  if (!doc || !doc->is_object() || !edit(*doc)) return;
  (void)snapshot::write_record(info_path, json::dump_compact(*doc));
}

// A stop leaves the stamp as it is: it only takes perches out of what a
// search finds, so an answer that found none still stands.
std::error_code soft_stop_perch(const path& perch_folder) {
  std::error_code first;
  auto keep_first = [&](const std::error_code& ec) {
    if (ec && !first) first = ec;
  };
  for (std::string_view marker : perch_marker_files()) {
    std::error_code ec;
    fs::remove(perch_folder / marker, ec);
    keep_first(ec);
  }
  if (!is_real_folder(inbox_dir_at(perch_folder))) return first;
  std::error_code ec;
  fs::directory_iterator it(inbox_dir_at(perch_folder), ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    auto dot = name.rfind('.');
    if (dot != std::string::npos && name.compare(dot + 1, std::string::npos, "msg") == 0) {
      std::error_code rm;
      fs::remove(it->path(), rm);
      keep_first(rm);
    }
  }
  return first;
}

}  // namespace common::vellary
