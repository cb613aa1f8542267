// `_echo-commune`: one summary of the Self's recent session, from the cut of
// its transcript to the delivered briefs.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "common/delivery.h"
#include "common/fd.h"
#include "common/file.h"
#include "common/id_validate.h"
#include "common/time.h"
#include "common/tracked.h"
#include "common/types.h"
#include "common/vellary/home.h"
#include "common/vellary/names.h"
#include "common/vellary/paths.h"
#include "live/echo_commune.h"

namespace live::echo_commune {

namespace fs = std::filesystem;
namespace vellary = common::vellary;

namespace {

// A summariser that hangs would hold the agent's echo lock, and every later
// run with it.
constexpr std::chrono::minutes SUMMARISER_LIMIT{10};
// The turn of a run: its summariser's limit, and time to store the answer.
constexpr std::chrono::minutes ECHO_TURN_WAIT = SUMMARISER_LIMIT + std::chrono::minutes(5);
// What is kept of the summariser's outputs: a summary is a few lines.
constexpr size_t SUMMARISER_OUTPUT_LIMIT = size_t{1} << 20;

// What one run did, for its log line.
struct Record {
  std::string excerpt = "-";
  uint64_t bytes = 0, lines = 0, unreadable = 0;
  std::string claude = "not-run";
  bool live = false, project = false;
  size_t briefs = 0;
};

void write_log(const EchoCommuneOptions& o, const Record& r) {
  std::string line = "[" + common::time::format_local_offset(common::time::now_epoch_secs()) +
                     "] [ECHO] session=" + o.session_uuid.substr(0, 8) +
                     " force=" + (o.force ? "1" : "0") +
                     " forward=" + (o.forward_to_self ? "1" : "0") + " excerpt=" + r.excerpt +
                     " bytes=" + std::to_string(r.bytes) + " lines=" + std::to_string(r.lines) +
                     " unreadable=" + std::to_string(r.unreadable) + " claude=" + r.claude +
                     " live=" + (r.live ? "1" : "0") + " project=" + (r.project ? "1" : "0") +
                     " briefs=" + std::to_string(r.briefs) + "\n";
  common::file::append_private_log(echo_log_path(o.self_id), line);
}

// The refusal of the first id that is not of its form.
std::optional<std::string> refuse_ids(const EchoCommuneOptions& o) {
  using common::id_validate::invalid_id_line;
  if (!common::id_validate::validate_id(o.self_id)) return invalid_id_line(o.self_id);
  if (o.psyche_id != vellary::psyche_id_of(o.self_id)) return invalid_id_line(o.psyche_id);
  if (!common::id_validate::is_uuid_shape(o.session_uuid)) {
    return invalid_id_line(o.session_uuid);
  }
  return std::nullopt;
}

// The Self's session ran in the folder its record names; the stamp, the
// project name and the transcript folder are that folder's.
void enter_self_cwd(std::string_view self_id) {
  auto info = common::types::read_info_at(vellary::perch_dir(self_id));
  if (!info || !info->cwd) return;
  std::error_code ec;
  if (fs::is_directory(*info->cwd, ec)) (void)::chdir(info->cwd->c_str());
}

uint64_t now_micros() {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return us < 0 ? 0 : static_cast<uint64_t>(us);
}

// A fresh excerpt file of this run's own: runs of two agents in the same
// microsecond must not write one file.
fs::path reserve_excerpt_file() {
  uint64_t us = now_micros();
  for (int attempt = 0; attempt < 100; ++attempt, ++us) {
    fs::path file = vellary::echo_input_path(static_cast<int64_t>(us));
    auto fd = common::fd::Fd::open(file, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd || fd.error() != std::errc::file_exists) return file;
  }
  return vellary::echo_input_path(static_cast<int64_t>(us));
}

// The cursor as this run found it, to put back when its window was not
// summarised after all.
class CursorGuard {
 public:
  explicit CursorGuard(std::string_view self_id)
      : self_id_(self_id), file_(vellary::last_commune_epoch_path(self_id)) {
    if (auto text = common::file::read_to_string(file_)) old_ = std::move(*text);
  }
  void bump() {
    moved_to_ = common::time::now_epoch_secs();
    vellary::write_last_commune_epoch(self_id_, *moved_to_);
  }
  // Only while the file still holds this run's value: a commune since then
  // moved it for a reason of its own.
  void restore() {
    if (!moved_to_) return;
    auto now = common::file::read_to_string(file_);
    if (!now || *now != std::to_string(*moved_to_)) return;
    if (old_) {
      (void)common::file::atomic_write_string(file_, *old_);
    } else {
      std::error_code ec;
      fs::remove(file_, ec);
    }
  }

 private:
  std::string self_id_;
  fs::path file_;
  std::optional<std::string> old_;
  std::optional<int64_t> moved_to_;
};

std::string describe(const std::expected<common::process::Output, common::process::Error>& out) {
  if (!out) {
    return out.error().kind == common::process::Error::Kind::SpawnFailed ? "no-start" : "wait-failed";
  }
  if (out->timed_out) return "timed-out";
  if (out->status.signal != 0) return "signal:" + std::to_string(out->status.signal);
  return "exit:" + std::to_string(out->status.code);
}

// How a run that held the lock ends: its exit status, whether the cursor
// goes back to where the run found it (its window was not summarised), and
// what it tells stderr after its log line.
struct Ending {
  int status = 1;
  bool keep_window = true;
  std::string message;
};

// What the run works on, fixed before its excerpt is cut.
struct Window {
  const fs::path& transcript;
  const fs::path& excerpt;
  int64_t cursor;
  const sigset_t& stop_mask;
};

// The summariser's answer to the excerpt, or how the run ends without one.
std::expected<std::string, Ending> ask_summariser(const EchoCommuneOptions& o, Record& record,
                                                  const Window& w, uint64_t lines) {
  auto excerpt_text = common::file::read_to_string(w.excerpt);
  if (!excerpt_text) {
    record.excerpt = "reread_failed";
    return std::unexpected(Ending{});
  }
  fs::path root = vellary::psyche_dir();
  auto cmd = build_haiku_command(root, root.string(), w.transcript.parent_path().string());
  cmd.input = build_prompt(o.self_id, build_context_blocks(o.self_id), lines, *excerpt_text);
  cmd.time_limit = SUMMARISER_LIMIT;
  cmd.capture_limit = SUMMARISER_OUTPUT_LIMIT;
  // A stop that came while the excerpt was cut starts no summariser.
  bool stopped = common::process::take_stop_signals(w.stop_mask);
  std::expected<common::process::Output, common::process::Error> out;
  if (!stopped) {
    out = common::process::run(cmd, &w.stop_mask);
    stopped = out && out->stopped;
  }
  if (stopped) {
    record.claude = "stopped";
    return std::unexpected(Ending{.message = "STOPPED: the echo commune of " + o.self_id +
                                             " was stopped by a signal; its window is kept"});
  }
  record.claude = describe(out);
  std::optional<std::string> reply = out ? answer_text(*out) : std::nullopt;
  if (!reply) {
    if (out && out->status.success()) record.claude += ",error";
    return std::unexpected(Ending{});
  }
  return std::move(*reply);
}

// Stores the answer's context slices, then sends its briefs.
Ending store_and_send(const EchoCommuneOptions& o, Record& record, const Answer& answer) {
  auto routed = route_two_slice("route_two_slice", o.self_id, answer.slices, "echo-commune",
                             "session " + o.session_uuid.substr(0, 8));
  record.live = routed && routed->live;
  record.project = routed && routed->project;
  if (!routed || !routed->all_of(answer.slices)) {
    // A context not stored is a window not summarised: the next run takes
    // it again whole, briefs included, so none are sent now.
    return Ending{.message = "STORE_FAILED: the echo commune of " + o.self_id +
                             " could not store its context; its window is kept"};
  }
  record.briefs = answer.briefs.size();
  dispatch_commune_markers(
      o.self_id, o.psyche_id, answer.briefs,
      common::time::format_local_offset(common::time::now_epoch_secs()), common::git::stamp(),
      o.forward_to_self,
      [](std::string_view target, std::string_view body) {
        common::delivery::deliver_body_anonymous(target, body);
      },
      [](std::string_view target, std::string_view sender, std::string_view body) {
        common::delivery::deliver_body(target, sender, body);
      });
  return Ending{.status = 0, .keep_window = false};
}

// One run under the lock, from the cut of the excerpt to the sent briefs.
Ending commune(const EchoCommuneOptions& o, Record& record, CursorGuard& guard, const Window& w) {
  ExcerptSource source =
      to_excerpt_source(extract_excerpt(w.transcript, w.excerpt, w.cursor, EXCERPT_BUDGET_BYTES));
  if (should_bump_cursor(source)) guard.bump();
  auto [bytes, lines, unreadable, tag] = excerpt_source_tag(source);
  record.excerpt = std::string(tag);
  record.bytes = bytes;
  record.lines = lines;
  record.unreadable = unreadable;
  if (!std::holds_alternative<ExcerptOk>(source) || lines == 0) {
    // Nothing to summarise: the cursor stays where the cut left it.
    if (const auto* failed = std::get_if<ExcerptIoErr>(&source)) {
      return Ending{.keep_window = false,
                    .message = "EXCERPT_FAILED: the echo commune of " + o.self_id +
                               " could not cut its excerpt: " + failed->message};
    }
    return Ending{.status = 0, .keep_window = false};
  }
  auto reply = ask_summariser(o, record, w, lines);
  if (!reply) return std::move(reply.error());
  return store_and_send(o, record, parse_answer(*reply));
}

}  // namespace

fs::path echo_log_path(std::string_view self_id) {
  fs::path dir = vellary::zek_home() / "logs";
  (void)common::file::create_private_dirs(dir);
  return dir / ("echo-" + std::string(self_id) + ".log");
}

int run(const EchoCommuneOptions& o) {
  if (auto refusal = refuse_ids(o)) {
    std::fprintf(stderr, "%s\n", refusal->c_str());
    return 1;
  }
  enter_self_cwd(o.self_id);
  Record record;
  // Runs for one agent take turns: each reads the cursor the last one left,
  // so no window is summarised twice.
  auto lock = common::file::FileLock::acquire(
      common::tracked::tracked_locks_dir() / ("echo-" + o.self_id + ".lock"), ECHO_TURN_WAIT);
  if (!lock) {
    record.claude = "no-lock";
    write_log(o, record);
    return 1;
  }
  // From here on a stop signal is taken only while the summariser runs: it
  // ends the summariser and leaves through the clean-up below (excerpt
  // removed, cursor put back, lock released). One that comes while the
  // answer is stored waits until all of it is.
  sigset_t stop_mask = common::process::catch_stop_signals();
  int64_t cursor = read_cursor(o.self_id);
  CursorGuard guard(o.self_id);

  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  fs::path transcript = find_transcript(vellary::claude_projects_root(), cwd, o.session_uuid);
  fs::path excerpt = reserve_excerpt_file();
  struct RemoveExcerpt {
    fs::path file;
    ~RemoveExcerpt() {
      std::error_code e;
      fs::remove(file, e);
    }
  } remove_excerpt{excerpt};

  Ending ending = commune(o, record, guard, {transcript, excerpt, cursor, stop_mask});
  if (ending.keep_window) guard.restore();
  write_log(o, record);
  if (!ending.message.empty()) std::fprintf(stderr, "%s\n", ending.message.c_str());
  return ending.status;
}

}  // namespace live::echo_commune
