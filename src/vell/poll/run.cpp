// One poll run: bind the perch's listener, then pass after pass check for a
// hand-off, fire due alarms, forward dropped context files (live mode),
// deliver spooled messages, and wait for one connection, until once mode has
// printed a delivery, the pulse interval passes quietly, or a hand-off ends
// the run.

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "common/env.h"
#include "common/id_validate.h"
#include "common/listener.h"
#include "common/process.h"
#include "common/protocol.h"
#include "common/spool.h"
#include "common/text.h"
#include "common/time.h"
#include "common/vellary.h"
#include "vell/new_alarm.h"
#include "vell/poll.h"
#include "vell/send.h"

namespace vell::poll {
namespace {

using Clock = std::chrono::steady_clock;
namespace alarm = vell::new_alarm;

// How often a Self's listener looks at its session between connections.
constexpr std::chrono::seconds SESSION_LOOK_EVERY{1};
// How soon a spool that was busy or full is tried again.
constexpr std::chrono::milliseconds SPOOL_RETRY_AFTER{250};

// The wrapper that started this poll, as it named itself, else our parent
// now. Asked once the death signal is armed: a wrapper that died before
// then is no longer our parent, and the run ends at its first look.
pid_t wrapper_of_this_poll() {
  auto named = common::env::get(WRAPPER_PID_ENV);
  if (named) {
    auto pid = common::text::parse_u64(*named);
    if (pid && *pid > 1 && *pid <= INT_MAX) return static_cast<pid_t>(*pid);
  }
  return ::getppid();
}

class PollRun {
 public:
  // `parent`: the process whose end ends the run, if any; `watch_session`:
  // the end of the session recorded for the perch ends it too.
  // `spool_watch`: the spool's connection, opened before the registration.
  // `monitored`: the output is read through Claude Code's Monitor.
  PollRun(const PollOptions& o, common::listener::PerchListener listener,
          std::optional<common::spool::Watch> spool_watch, std::optional<pid_t> parent,
          bool watch_session, bool monitored)
      : o_(o), out_(LineOutput::standard(listener.wait_mask)), spool_watch_(std::move(spool_watch)),
        store_(alarm::store_path(o.id)), parent_(parent), watch_session_(watch_session),
        keeps_in_hand_(o.psyche && o.once && under_wrapper()) {
    listener_.emplace(std::move(listener));
    if (monitored) pace_.emplace(Clock::now());
    restart_pulse();
  }

  int run() {
    int status = passes();
    // A last try: rows left in hand are printed again by the next drainer.
    if (unmarked_) settle();
    return status;
  }

 private:
  int passes() {
    for (;;) {
      if (common::process::stop_requested() || orphaned()) return 0;
      if (auto status = handoff()) return *status;
      fire_alarms();
      if (o_.live && !o_.psyche) forward_drops();
      // Without a watch (a spool that would not open) every pass drains, and
      // meets the failure there.
      bool spool_due =
          !spool_waits() && (!spool_watch_ || spool_watch_->changed() || retry_at_.has_value());
      if (pace_) {
        if (spool_due || (held_ && !spool_waits())) drain_paced();
      } else if (spool_due && drain_spool() && o_.once) {
        settle_before_once_ends();
        return 0;
      }
      if (output_error_) return output_closed();
      if (spool_failure_) {
        std::fprintf(stderr, "SPOOL_ERROR: cannot read the spool of %s: %s\n", o_.id.c_str(),
                     spool_failure_->c_str());
        return 1;
      }
      if (wait_for_connection() && o_.once) return 0;
      if (output_error_) return output_closed();
      if (pulse_at_ && Clock::now() >= *pulse_at_) {
        std::string line = "PULSE_TRIGGER (" + common::time::now_iso_utc() + ")";
        output_error_ = emit_event_line(line, o_.psyche, out_);
        return output_error_ ? output_closed() : 0;
      }
    }
  }

  std::optional<int> handoff() {
    auto target = handoff_target();
    if (!target) return std::nullopt;
    // The successor drains only once no rows of ours are in hand.
    if (unmarked_) settle();
    unmarked_.reset();
    return hand_over(o_, *target, listener_);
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
      vell::send::deliver_body(common::vellary::psyche_id_of(o_.id), o_.id,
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

  // A reader that went away ends the run like a stop request, and so does a
  // stop that came while the output was full; any other failure to write is
  // reported.
  int output_closed() const {
    if (in_hand_failed_) {
      std::fprintf(stderr, "IN_HAND_FAILED: poll %s cannot keep its delivery on disk: %s\n",
                   o_.id.c_str(), std::strerror(output_error_));
      return 1;
    }
    if (output_error_ == EPIPE || output_error_ == EINTR) return 0;
    std::fprintf(stderr, "OUTPUT_FAILED: poll %s cannot write its output: %s\n", o_.id.c_str(),
                 std::strerror(output_error_));
    return 1;
  }

  // True when a line was printed. A line that cannot be written sets
  // `output_error_`, and the caller puts the delivery back.
  bool deliver(const common::protocol::MessageParts& d) {
    auto line = delivery_line(o_.id, d.sender, d.body);
    if (!line) return false;
    if (keeps_in_hand_ && !keep_in_hand(*line)) return false;
    output_error_ = emit_event_line(*line, o_.psyche, out_);
    if (output_error_) {
      // Back to its spool or its sender: in nobody's hand.
      if (keeps_in_hand_) (void)in_hand::forget(o_.id);
      return false;
    }
    restart_pulse();
    return true;
  }

  // A wrapper's delivery is on disk before anyone is told it was taken. One
  // that cannot be kept is not taken: as a line that cannot be written, its
  // row stays pending and its frame goes back, and the run ends.
  bool keep_in_hand(std::string_view line) {
    auto kept = in_hand::keep(o_.id, {event_line_text(line, true), std::nullopt});
    if (kept) return true;
    output_error_ = kept.error().value();
    in_hand_failed_ = true;
    return false;
  }

  // --- Read through the Monitor: deliveries go out in paced batches.

  // What the Monitor is given for one delivery (nothing for one not shown):
  // a line too long for it as its head and the command that reads it whole
  // from `row`, or for a frame from a delivered row made now. Without a row
  // the line goes in parts, which the Monitor then shows cut.
  std::string monitor_text(const common::protocol::MessageParts& d, std::optional<int64_t> row) const {
    auto line = delivery_line(o_.id, d.sender, d.body);
    if (!line) return {};
    if (line->size() <= MONITOR_LINE_LIMIT) return event_line_text(*line, false);
    if (!row) row = keep_delivered(d);
    return row ? cut_for_monitor(*line, o_.id, *row) : event_line_text(*line, false);
  }

  // A delivered row for a frame's message that is read whole from it.
  std::optional<int64_t> keep_delivered(const common::protocol::MessageParts& d) const {
    auto kept = common::spool::keep_delivered(o_.id, d.sender, d.body, common::vellary::vellary_dir());
    if (kept) return *kept;
    std::fprintf(stderr, "WARNING: a long message to %s is printed whole, no row holds it: %s\n",
                 o_.id.c_str(), kept.error().message.c_str());
    return std::nullopt;
  }

  bool batch_due() {
    auto now = Clock::now();
    return pace_->next_batch_at(now) <= now;
  }

  // One batch in one write; true when it was written.
  bool write_batch(const std::string& batch) {
    if (batch.empty()) return true;
    if (std::fflush(stdout) != 0) {
      output_error_ = errno;
      return false;
    }
    output_error_ = out_.write(batch);
    if (output_error_) return false;
    pace_->wrote(Clock::now());
    restart_pulse();
    return true;
  }

  // The oldest pending rows that fit one batch, written once it is due and
  // marked once written; the rest wait for the next. `held_` stays set
  // while rows may wait, so that frames queue behind them.
  void drain_paced() {
    held_ = true;
    retry_at_.reset();
    if (!settled() || !batch_due()) return;
    MonitorBatch batch;
    auto fits = [&](const common::spool::SpoolRow& row) {
      return batch.add(monitor_text({row.from_id, row.body}, row.id));
    };
    auto write = [&](std::span<const common::spool::SpoolRow>) { return write_batch(batch.text()); };
    auto taken = common::spool::pass_leading(o_.id, common::vellary::vellary_dir(), o_.psyche, fits, write);
    if (!taken) {
      note_spool_failure(taken.error());
      return;
    }
    keep_unmarked(*taken);
    if (taken->rows == 0 && !output_error_) held_ = false;
  }

  // The frames arriving now: as many as fit a batch go out in it when it is
  // due and nothing waits ahead of them; the others wait in the spool. Each
  // is confirmed once written or spooled, so only a batch's are held. Frames
  // that keep coming are taken only until a batch is due: it goes out then,
  // whatever still arrives.
  void deliver_frames_paced(common::listener::Frame first) {
    bool open = !held_ && batch_due();
    MonitorBatch batch;
    std::vector<common::listener::Frame> in_batch;
    std::optional<common::listener::Frame> frame = std::move(first);
    while (frame) {
      if (open) {
        open = batch.add(monitor_text(common::protocol::parse_frame_text(frame->text), std::nullopt));
        if (open) in_batch.push_back(std::move(*frame));
      }
      if (!open && spool_frame(*frame)) frame->confirm();  // else unconfirmed: its sender spools it
      if (common::process::stop_requested() || (!open && !spool_waits() && batch_due())) break;
      frame = common::listener::take_frame_until(*listener_, Clock::now());
    }
    bool written = write_batch(batch.text());
    for (auto& frame : in_batch) {
      if (written || spool_frame(frame)) frame.confirm();
    }
  }

  bool spool_frame(const common::listener::Frame& frame) {
    auto d = common::protocol::parse_frame_text(frame.text);
    if (auto r = common::spool::spool_message(o_.id, d.sender, d.body, common::vellary::vellary_dir()); !r) {
      std::fprintf(stderr, "WARNING: a message to %s was neither printed nor spooled: %s\n",
                   o_.id.c_str(), r.error().message.c_str());
      return false;
    }
    held_ = true;
    return true;
  }

  // The sender's receipt goes only once its line is written, or, when the
  // line cannot be, once the frame waits in the spool for the next reader; a
  // kill before that resets the connection and the sender spools it itself.
  // A kill between the line and the receipt prints it twice, never loses it.
  void deliver_frame(common::listener::Frame& frame, bool& printed) {
    if (deliver(common::protocol::parse_frame_text(frame.text))) printed = true;
    if (output_error_ && !spool_frame(frame)) return;  // unconfirmed: a sender still waiting spools it
    frame.confirm();
  }

  // The pulse marks a stretch of the interval with no delivery at all.
  void restart_pulse() {
    if (!o_.pulse_interval) return;
    constexpr uint64_t MAX_SECS = uint64_t{1} << 32;  // keeps the clock from overflowing
    pulse_at_ = Clock::now() + std::chrono::seconds(std::min(*o_.pulse_interval, MAX_SECS));
  }

  // A psyche's poll takes deferred rows too; other perches leave them to the
  // hooks. Rows are taken one at a time, each marked delivered only once its
  // line is written, so that a kill prints at most the one in hand twice and
  // loses none; a line that cannot be written leaves its row pending. Once
  // mode stops at the first that prints.
  bool drain_spool() {
    retry_at_.reset();
    if (!settled()) return false;
    auto dir = common::vellary::vellary_dir();
    bool printed = false;
    auto pass_on = [&](const common::spool::SpoolRow& row) {
      if (deliver({row.from_id, row.body})) printed = true;
      return output_error_ == 0;
    };
    while (!(printed && o_.once) && !common::process::stop_requested()) {
      auto taken = common::spool::pass_oldest(o_.id, dir, o_.psyche, pass_on);
      if (!taken) note_spool_failure(taken.error());
      if (!taken || !keep_unmarked(*taken)) break;
    }
    return printed;
  }

  // --- Rows printed whose mark failed: marked before any more rows are
  // printed, which would otherwise print them again.

  // True when rows were passed on and nothing is left to mark.
  bool keep_unmarked(common::spool::Passed& passed) {
    if (!passed.unmarked) return passed.rows > 0;
    note_spool_failure(passed.unmarked->error());
    unmarked_ = std::move(passed.unmarked);
    return false;
  }

  // Whether no mark is owed, after one more try.
  bool settled() {
    if (unmarked_) settle();
    return !unmarked_;
  }

  void settle() {
    if (auto r = unmarked_->settle(); !r) {
      note_spool_failure(r.error());
      return;
    }
    unmarked_.reset();
  }

  // Once mode ends with its delivery, but not before that row is marked:
  // left in hand, the next poll would print it again. Only a stop, or a
  // spool that cannot be written at all, ends the wait first.
  void settle_before_once_ends() {
    while (unmarked_ && !spool_failure_ && !take_stop_until(retry_at_.value_or(Clock::now()))) {
      settle();
    }
  }

  // Whether the spool waits out a failure that was only a wait.
  bool spool_waits() const { return retry_at_ && Clock::now() < *retry_at_; }

  // Waits until `until`, taking stop signals; whether one came.
  bool take_stop_until(Clock::time_point until) {
    auto left = std::max(until - Clock::now(), Clock::duration::zero());
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(left);
    timespec wait{static_cast<time_t>(secs.count()),
                  static_cast<long>(std::chrono::nanoseconds(left - secs).count())};
    const auto& mask = listener_->wait_mask;
    (void)::ppoll(nullptr, 0, &wait, mask ? &*mask : nullptr);
    return common::process::stop_requested();
  }

  // A spool that cannot be read would hold its messages unseen for as long
  // as the poll runs: that ends the run. A lock held past the busy timeout,
  // or a full disk, is only a wait, retried on a later pass; frames are
  // printed meanwhile.
  void note_spool_failure(const common::spool::Error& e) {
    if (!e.retryable()) {
      spool_failure_ = e.text();
    } else {
      retry_at_ = Clock::now() + SPOOL_RETRY_AFTER;
    }
  }
  bool wait_for_connection() {
    auto deadline = compute_loop_deadline(o_.timeout, alarm::next_pulse_epoch(cache_));
    if (pulse_at_) deadline = std::min(deadline, *pulse_at_);
    if (watch_session_) deadline = std::min(deadline, Clock::now() + SESSION_LOOK_EVERY);
    if (retry_at_) deadline = std::min(deadline, *retry_at_);
    if (pace_ && held_) {
      deadline = std::min(deadline, std::max(pace_->next_batch_at(Clock::now()),
                                             retry_at_.value_or(Clock::time_point::min())));
    }
    auto frame = common::listener::take_frame_until(*listener_, deadline);
    if (!frame) return false;
    if (pace_) {
      deliver_frames_paced(std::move(*frame));
      return false;
    }
    bool printed = false;
    deliver_frame(*frame, printed);
    // Take every frame already arriving before the next pass's spool and
    // alarm work, so that no sender waits for its receipt behind them.
    while (!o_.once && !output_error_ && !common::process::stop_requested()) {
      auto more = common::listener::take_frame_until(*listener_, Clock::now());
      if (!more) break;
      deliver_frame(*more, printed);
    }
    return printed;
  }

  const PollOptions& o_;
  LineOutput out_;
  std::optional<common::listener::PerchListener> listener_;
  std::optional<common::spool::Watch> spool_watch_;
  std::filesystem::path store_;
  std::vector<alarm::AlarmEntry> cache_;
  std::set<std::string> seen_;
  std::optional<Clock::time_point> pulse_at_;
  std::optional<std::string> spool_failure_;
  int output_error_ = 0;
  std::optional<MonitorPace> pace_;
  // Rows printed whose mark failed, and when a spool that was busy or full
  // is tried again.
  std::optional<common::spool::Unmarked> unmarked_;
  std::optional<Clock::time_point> retry_at_;
  // Rows may wait in the spool for the Monitor's pace.
  bool held_ = false;
  std::optional<pid_t> parent_;
  bool watch_session_ = false;
  bool keeps_in_hand_ = false;
  bool in_hand_failed_ = false;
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

// A Self's stream listener, and one that asks for it (a plain listener's
// session starts its own under the Monitor too): each is read by the model
// through the Monitor. Never by what the environment says: every command a
// Claude Code session starts, a user's script among them, inherits its mark.
// Psyche polls are read by the wrapper.
bool read_through_monitor(const PollOptions& o) {
  if (o.psyche || o.once) return false;
  return o.live || o.monitor;
}

}  // namespace

int run_poll(const PollOptions& o) {
  if (!common::id_validate::validate_id(o.id)) {
    std::fprintf(stderr, "%s\n", common::id_validate::invalid_id_line(o.id).c_str());
    return 1;
  }
  // A wrapper's poll never writes `ready`: a stop that removed it after the
  // wrapper looked would be undone, the perch up again under a wrapper that
  // is meant to end.
  bool wrapped = under_wrapper();
  auto pid = common::types::PidValue::number(static_cast<uint32_t>(::getpid()));
  auto up = wrapped ? record_perch(o.id, o.mode, std::move(pid), state_of(o), o.session_id)
                    : set_up_perch(o.id, o.mode, std::move(pid), state_of(o), o.session_id);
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
  return PollRun(o, std::move(*listener), std::move(spool_watch), parent, watch_session,
                 read_through_monitor(o))
      .run();
}

}  // namespace vell::poll
