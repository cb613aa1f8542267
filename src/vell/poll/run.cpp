// One poll run: bind the perch's listener, then pass after pass check for a
// hand-off, fire due alarms, forward dropped context files (live mode),
// hand spooled messages to the output, and wait for one connection, until
// once mode has printed a delivery, the pulse interval passes quietly, or a
// hand-off ends the run. What the output does with each delivery is its own
// (`Writer`: `LineWriter`, `MonitorWriter`).

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <functional>
#include <memory>

#include "common/console.h"
#include "common/control_text.h"
#include "common/delivery.h"
#include "common/env.h"
#include "common/id_validate.h"
#include "common/listener.h"
#include "common/proc.h"
#include "common/process.h"
#include "common/protocol.h"
#include "common/spool.h"
#include "common/time.h"
#include "common/vellary/home.h"
#include "common/vellary/liveness.h"
#include "common/vellary/names.h"
#include "common/vellary/paths.h"
#include "common/vellary/perch_life.h"
#include "vell/new_alarm.h"
#include "vell/poll.h"
#include "vell/poll/delivery_line.h"
#include "vell/poll/drop_scan.h"
#include "vell/poll/handoff.h"
#include "vell/poll/loop_limits.h"
#include "vell/poll/output.h"
#include "vell/poll/spool_source.h"
#include "vell/poll/store_writes.h"
#include "vell/poll/wrapper_contract.h"
#include "vell/poll/writer.h"

namespace vell::poll {
namespace {

using Clock = std::chrono::steady_clock;
namespace alarm = vell::new_alarm;

// How often a Self's listener looks at its session between connections.
constexpr std::chrono::seconds SESSION_LOOK_EVERY{1};

// The wrapper that started this poll, as it named itself, else our parent
// now. Asked once the death signal is armed: a wrapper that died before
// then is no longer our parent, and the run ends at its first look.
pid_t wrapper_of_this_poll() {
  auto named = common::env::get(WRAPPER_PID_ENV);
  if (named) {
    using common::proc::PidRange, common::proc::PidWidth;
    auto pid = common::proc::parse_pid(*named, PidRange::Signalable, PidWidth::Padded);
    if (pid) return static_cast<pid_t>(*pid);
  }
  return ::getppid();
}

class PollRun final : public Sources {
 public:
  // `parent`: the process whose end ends the run, if any; `watch_session`:
  // the end of the session recorded for the perch ends it too.
  PollRun(const PollOptions& o, common::listener::PerchListener listener, SpoolSource spool,
          std::optional<pid_t> parent, bool watch_session, std::unique_ptr<Writer> out)
      : o_(o), out_(std::move(out)), spool_(std::move(spool)), store_(alarm::store_path(o.id)),
        parent_(parent), watch_session_(watch_session) {
    listener_.emplace(std::move(listener));
  }

  int run() {
    int status = passes();
    // An output that failed takes no more: the senders still arriving are
    // told so, and spool their messages themselves.
    if (out_->failed()) listener_->refuse_backlog = true;
    // A last try: rows left in hand are printed again by the next drainer.
    spool_.settle_owed();
    return status;
  }

 private:
  int passes() {
    for (;;) {
      if (common::process::stop_requested() || orphaned()) return 0;
      if (auto status = handoff()) return *status;
      fire_alarms();
      if (o_.live && !o_.psyche) forward_drops();
      bool spool_due = spool_.due();
      if ((spool_due || (out_->holds_rows() && !spool_.waits())) && drain_spool() && o_.once) {
        spool_.settle_before_once_ends();
        return 0;
      }
      if (out_->failed()) return out_->closed_status();
      if (auto failure = spool_.failure()) {
        std::fprintf(stderr, "SPOOL_ERROR: cannot read the spool of %s: %s\n", o_.id.c_str(),
                     failure->c_str());
        return 1;
      }
      if (wait_for_connection() && o_.once) return 0;
      if (out_->failed()) return out_->closed_status();
      if (auto pulse_at = out_->pulse_at(); pulse_at && Clock::now() >= *pulse_at) {
        out_->write_pulse(common::control_text::pulse_trigger_line(common::time::now_iso_utc()));
        return out_->failed() ? out_->closed_status() : 0;
      }
    }
  }

  std::optional<int> handoff() {
    auto target = handoff_target();
    if (!target) return std::nullopt;
    // The successor drains only once no rows of ours are in hand.
    spool_.settle_owed();
    spool_.let_go();
    return hand_over(o_, *target, listener_);
  }

  void fire_alarms() {
    cache_ = alarm::load_with_mtime(store_).entries;
    // Bounded as the spool's other steps are: frames may be arriving.
    alarm::drain_due_into_cache(cache_, o_.id, store_, FRAME_SPOOL_WAIT);
  }

  void forward_drops() {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    if (ec) return;
    for (const auto& d : dedupe_drops(seen_, scan_drop_files(cwd, o_.id))) {
      common::delivery::deliver_body(common::vellary::psyche_id_of(o_.id), o_.id,
                                     compose_file_drop_event(d.kind, d.path, o_.id));
    }
  }

  // A wrapper's poll has no reader left once the wrapper is gone, and a
  // Self's listener none once its Claude Code session has ended: a session
  // killed outright leaves its background commands running under init,
  // which would keep the Self online for good, its messages printed where
  // nobody reads.
  bool orphaned() const {
    if (parent_ && ::getppid() != *parent_) return true;
    return watch_session_ && session_ended();
  }

  // A record without a session, or with pid 1 (started from a process that
  // had already lost its own), gives nothing to watch.
  bool session_ended() const {
    auto info = common::types::read_info_at(common::vellary::perch_dir(o_.id));
    return info && common::vellary::recorded_session(*info) == common::proc::Presence::Ended;
  }

  // The spool's rows go to the output; whether one was printed.
  bool drain_spool() {
    spool_.begin_drain();
    return out_->drain(*this);
  }

  bool wait_for_connection() {
    auto deadline = compute_loop_deadline(o_.timeout, alarm::next_pulse_epoch(cache_));
    auto retry_at = spool_.retry_at();
    if (auto pulse_at = out_->pulse_at()) deadline = std::min(deadline, *pulse_at);
    if (watch_session_) deadline = std::min(deadline, Clock::now() + SESSION_LOOK_EVERY);
    if (retry_at) deadline = std::min(deadline, *retry_at);
    if (auto next = out_->next_write_at()) {
      deadline = std::min(deadline, std::max(*next, retry_at.value_or(Clock::time_point::min())));
    }
    auto frame = common::listener::take_frame_until(*listener_, deadline);
    if (!frame) return false;
    return out_->take_frames(*this, std::move(*frame));
  }

  // --- The sources, as the output takes from them.

  bool settled() override { return spool_.settled(); }
  bool spool_waits() const override { return spool_.waits(); }
  std::optional<size_t> pass_oldest(
      const std::function<bool(const common::spool::SpoolRow&)>& pass_on) override {
    return spool_.pass_oldest(pass_on);
  }
  std::optional<size_t> pass_leading(
      const std::function<bool(const common::spool::SpoolRow&)>& fits,
      const std::function<bool(std::span<const common::spool::SpoolRow>)>& pass_on) override {
    return spool_.pass_leading(fits, pass_on);
  }
  bool spool_frame(const common::listener::Frame& frame) override {
    return spool_.spool(common::protocol::parse_frame_text(frame.text));
  }
  common::spool::Result<int64_t> keep_frame(const common::protocol::MessageParts& d) override {
    return spool_.keep(d);
  }
  std::optional<common::listener::Frame> next_frame() override {
    return common::listener::take_frame_until(*listener_, Clock::now());
  }

  const PollOptions& o_;
  std::unique_ptr<Writer> out_;
  std::optional<common::listener::PerchListener> listener_;
  SpoolSource spool_;
  std::filesystem::path store_;
  std::vector<alarm::AlarmEntry> cache_;
  std::set<std::string> seen_;
  std::optional<pid_t> parent_;
  bool watch_session_ = false;
};

// A plain poll of a live agent's perch while its psyche is up keeps the
// perch live: as a listener, `live stop` and `reboot` would no longer see
// the agent whose wrapper runs on.
common::types::PerchState state_of(const PollOptions& o) {
  using common::types::PerchState;
  if (o.psyche) return PerchState::Psyche;
  if (o.live) return PerchState::Live;
  auto earlier = common::types::read_info_at(common::vellary::perch_dir(o.id));
  if (earlier && earlier->state == PerchState::Live &&
      common::vellary::is_ready(common::vellary::psyche_id_of(o.id))) {
    return PerchState::Live;
  }
  return PerchState::Listener;
}

// One poll of a valid perch id: its status.
int poll_perch(const PollOptions& o) {
  // A wrapper's poll never writes `ready`: a stop that removed it after the
  // wrapper looked would be undone, the perch up again under a wrapper that
  // is meant to end.
  bool wrapped = under_wrapper();
  auto pid = common::types::PidValue::number(static_cast<uint32_t>(::getpid()));
  namespace vellary = common::vellary;
  auto up = wrapped
                ? vellary::record_perch(o.id, o.mode, std::move(pid), state_of(o), o.session_id)
                : vellary::set_up_perch(o.id, o.mode, std::move(pid), state_of(o), o.session_id);
  if (!up) {
    std::fprintf(stderr, "%s\n", up.error().c_str());
    return 1;
  }
  // Converted only once clamped: a wait of 2^63 ms or more would turn negative.
  auto accept_wait = std::chrono::milliseconds(std::min<uint64_t>(o.timeout, UINT32_MAX));
  // `vell stop`, a closed terminal or Ctrl-C end the run through the normal
  // path, so the listener is dropped: its registry row goes and the frames
  // still arriving are spooled instead of lost with the process. A reader
  // that went away is a failed write, handled like any other: the delivery
  // in hand goes back to the spool and the run ends the same way.
  auto wait_mask = common::process::catch_stop_signals();
  // The wrapper is noted before the perch is registered: one that dies
  // right after the registration is still seen to have gone.
  std::optional<pid_t> parent;
  if (wrapped) {
    common::process::signal_on_parent_death(SIGTERM);
    parent = wrapper_of_this_poll();
  }
  // The spool is made and held open before the perch is registered: making
  // it, and the first connection's recovery of its WAL index, take SQLite's
  // write lock, and a sender that finds the registration must not wait on a
  // poll stopped (Ctrl-Z) midway through either. Held open, no later
  // connection of the run is a first one.
  std::optional<common::spool::Watch> spool_watch;
  if (auto w = common::spool::Watch::open(o.id, common::vellary::vellary_dir())) {
    spool_watch.emplace(std::move(*w));
  }
  auto listener = common::listener::bind_perch_listener(o.id, accept_wait);
  if (!listener) {
    // No listener of ours ever ran: the record must not name a dead poll.
    common::listener::set_info_pid_busy(common::vellary::info_file(o.id),
                                        static_cast<uint32_t>(::getpid()));
    std::fprintf(stderr, "POLL_FAILED: %s\n", listener.error().c_str());
    return 1;
  }
  // Only once registered: a stop that removes `ready` after this look finds
  // the row and signals the run, and one before it is seen here. Either way
  // the run ends, empty, and the wrapper sees `ready` gone.
  if (wrapped && !common::vellary::is_ready(o.id)) return 0;
  listener->wait_mask = wait_mask;
  bool watch_session = o.live && !o.psyche && !wrapped;
  auto out = LineOutput::standard(listener->wait_mask);
  std::unique_ptr<Writer> writer;
  if (reads_through_monitor(o)) {
    writer = std::make_unique<MonitorWriter>(o, std::move(out));
  } else {
    writer = std::make_unique<LineWriter>(o, std::move(out), o.psyche && o.once && wrapped);
  }
  SpoolSource spool(o.id, o.psyche, std::move(spool_watch), wait_mask);
  return PollRun(o, std::move(*listener), std::move(spool), parent, watch_session, std::move(writer))
      .run();
}

}  // namespace

int run_poll(const PollOptions& o) {
  // Before anything is opened: a closed descriptor would be given to the
  // first file, and deliveries printed into it would count as shown. Status
  // 1 also under a wrapper: nothing was taken, whatever the store takes.
  if (common::console::refuse_closed_descriptor("poll " + common::console::one_line(o.id))) {
    return 1;
  }
  if (!common::id_validate::validate_id(o.id)) {
    std::fprintf(stderr, "%s\n", common::id_validate::invalid_id_line(o.id).c_str());
    return 1;
  }
  int status = poll_perch(o);
  // A psyche's wrapper waits out a store that takes no writes rather than
  // count such polls as empty ones, and it reads that from the status alone.
  if (status == 1 && o.psyche && !store_takes_writes()) return STORE_TAKES_NO_WRITES_EXIT_CODE;
  return status;
}

}  // namespace vell::poll
