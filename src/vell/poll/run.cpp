// One poll run: bind the perch's listener, then pass after pass check for a
// hand-off, fire due alarms, forward dropped context files (live mode),
// deliver spooled messages, and wait for one connection, until once mode has
// printed a delivery, the pulse interval passes quietly, or a hand-off ends
// the run.

#include <signal.h>
#include <unistd.h>

#include <cstdio>

#include "common/env.h"
#include "common/handoff.h"
#include "common/id_validate.h"
#include "common/listener.h"
#include "common/process.h"
#include "common/protocol.h"
#include "common/spool.h"
#include "common/sqlite.h"
#include "common/time.h"
#include "common/vellary.h"
#include "vell/new_alarm.h"
#include "vell/poll.h"
#include "vell/send.h"

namespace vell::poll {
namespace {

using Clock = std::chrono::steady_clock;
namespace alarm = vell::new_alarm;

volatile sig_atomic_t stop_requested = 0;

void request_stop(int) { stop_requested = 1; }

// `vell stop`, a closed terminal or Ctrl-C end the run through the normal
// path, so the listener is dropped: its registry row goes and the frames
// still waiting in its backlog are spooled instead of lost with the process.
void stop_on_signals() {
  struct sigaction sa {};
  sa.sa_handler = request_stop;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: a waiting poll(2) wakes up at once
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(sig, &sa, nullptr);
}

bool under_wrapper() {
  return common::env::get(common::handoff::UNDER_WRAPPER_ENV) == std::optional<std::string>("1");
}

class PollRun {
 public:
  PollRun(const PollOptions& o, common::listener::PerchListener listener)
      : o_(o), store_(alarm::store_path(o.id)) {
    listener_.emplace(std::move(listener));
    restart_pulse();
  }

  int run() {
    for (;;) {
      if (stop_requested) return 0;
      if (auto status = handoff()) return *status;
      fire_alarms();
      if (o_.live && !o_.psyche) forward_drops();
      if (drain_spool() && o_.once) return 0;
      if (spool_failure_) {
        std::fprintf(stderr, "SPOOL_ERROR: cannot read the spool of %s: %s\n", o_.id.c_str(),
                     spool_failure_->c_str());
        return 1;
      }
      if (wait_for_connection() && o_.once) return 0;
      if (pulse_at_ && Clock::now() >= *pulse_at_) {
        std::string line = "PULSE_TRIGGER (" + common::time::now_iso_utc() + ")";
        emit_event_line(line, o_.psyche);
        return 0;
      }
    }
  }

 private:
  std::optional<int> handoff() {
    auto target = common::handoff::handoff_available();
    if (!target || is_handoff_child()) return std::nullopt;
    if (under_wrapper()) {
      std::fprintf(stderr, "HANDOFF_DEFER:%s\n", o_.id.c_str());
      std::fflush(stderr);
      listener_->released = true;  // the wrapper hands over: leave the perch as it is
      return HANDOFF_DEFER_EXIT_CODE;
    }
    // Close ours first, so that no sender writes to a socket nobody reads
    // while the successor binds its own.
    listener_.reset();
    auto status = common::handoff::spawn_and_wait_inherit_stdio(
        target->string(), rewrite_poll_argv(o_.id, o_.live, o_.psyche), {{HANDOFF_CHILD_ENV, "1"}});
    if (!status) {
      std::fprintf(stderr, "Failed to start hand-off target %s: %s\n", target->c_str(),
                   status.error().message().c_str());
      return 1;
    }
    // Status 2 means a deferred hand-off and nothing else.
    int code = status->code;
    return code == HANDOFF_DEFER_EXIT_CODE || code < 0 ? 1 : code;
  }

  void fire_alarms() {
    cache_ = alarm::load_with_mtime(store_).entries;
    alarm::drain_due_into_cache(cache_, o_.id, store_);
  }

  void forward_drops() {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    if (ec) return;
    for (const auto& d : dedupe_drops(seen_, scan_drop_files(cwd, o_.id))) {
      vell::send::deliver_body(o_.id + "-psyche", o_.id,
                               compose_file_drop_event(d.kind, d.path, o_.id));
    }
  }

  // True when at least one line was printed.
  bool deliver(std::string_view text, bool from_frame) {
    auto d = from_frame ? common::protocol::parse_frame_text(text)
                        : common::protocol::split_reply_to(text);
    auto line = delivery_line(o_.id, d.sender, d.body);
    if (!line) return false;
    emit_event_line(*line, o_.psyche);
    restart_pulse();
    return true;
  }

  // The pulse marks a stretch of the interval with no delivery at all.
  void restart_pulse() {
    if (!o_.pulse_interval) return;
    constexpr uint64_t MAX_SECS = uint64_t{1} << 32;  // keeps the clock from overflowing
    pulse_at_ = Clock::now() + std::chrono::seconds(std::min(*o_.pulse_interval, MAX_SECS));
  }

  // A psyche's poll takes deferred rows too; other perches leave them to the
  // hooks. A psyche in once mode takes one row at a time, so that nothing is
  // marked delivered without being printed.
  bool drain_spool() {
    auto dir = common::vellary::vellary_dir();
    bool printed = false;
    if (o_.psyche && o_.once) {
      while (!printed) {
        auto row = common::spool::drain_one(o_.id, dir);
        if (!row) note_spool_failure(row.error());
        if (!row || !*row) break;
        printed = deliver(**row, false);
      }
      return printed;
    }
    auto rows = o_.psyche ? common::spool::drain_all(o_.id, dir)
                          : common::spool::drain_non_deferred(o_.id, dir);
    if (!rows) {
      note_spool_failure(rows.error());
      return false;
    }
    for (const auto& text : *rows) printed = deliver(text, false) || printed;
    return printed;
  }

  // A spool that cannot be read would hold its messages unseen for as long
  // as the poll runs: that ends the run. A lock held past the busy timeout
  // is only a wait, retried on the next pass.
  void note_spool_failure(const common::sqlite::Error& e) {
    int primary = e.code & 0xff;
    if (primary != SQLITE_BUSY && primary != SQLITE_LOCKED) spool_failure_ = e.text();
  }
  bool wait_for_connection() {
    auto deadline = compute_loop_deadline(o_.timeout, alarm::next_pulse_epoch(cache_));
    if (pulse_at_) deadline = std::min(deadline, *pulse_at_);
    auto text = common::listener::accept_blocking_until(*listener_, deadline);
    if (!text) return false;
    bool printed = deliver(*text, true);
    // Senders whose frames wait in the backlog have been told they were
    // delivered, and a killed poll would lose them all: take every pending
    // one before the next pass's spool and alarm work.
    while (!o_.once) {
      auto more = common::listener::accept_blocking_until(*listener_, Clock::now());
      if (!more) break;
      printed = deliver(*more, true) || printed;
    }
    return printed;
  }

  const PollOptions& o_;
  std::optional<common::listener::PerchListener> listener_;
  std::filesystem::path store_;
  std::vector<alarm::AlarmEntry> cache_;
  std::set<std::string> seen_;
  std::optional<Clock::time_point> pulse_at_;
  std::optional<std::string> spool_failure_;
};

}  // namespace

int run_poll(const PollOptions& o) {
  if (!common::id_validate::validate_id(o.id)) {
    std::fprintf(stderr, "INVALID_ID:%s\n", o.id.c_str());
    return 1;
  }
  using common::types::PerchState;
  PerchState state = o.psyche ? PerchState::Psyche : o.live ? PerchState::Live : PerchState::Listener;
  auto up = set_up_perch(o.id, o.mode, common::types::PidValue::number(static_cast<uint32_t>(::getpid())),
                         state, o.session_id);
  if (!up) {
    std::fprintf(stderr, "%s\n", up.error().c_str());
    return 1;
  }
  auto listener = common::listener::bind_perch_listener(o.id, std::chrono::milliseconds(o.timeout));
  if (!listener) {
    std::fprintf(stderr, "%s\n", listener.error().c_str());
    return 1;
  }
  stop_on_signals();
  return PollRun(o, std::move(*listener)).run();
}

}  // namespace vell::poll
