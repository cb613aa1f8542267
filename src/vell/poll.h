#pragma once

// Deliveries leave a polling perch as EVENT lines on standard output, one
// delivery per line:
//   <EVENT type="msg" from="SENDER">BODY</EVENT>
//   <EVENT type="alarm" target-time="T" current-time="F">TEXT</EVENT>
//   <EVENT type="file_drop" kind="K" path="P" from="SENDER"></EVENT>
// Attribute values are escaped with `common::escape::event_attr_escape` and
// bodies with `event_body_escape`, so a line never holds a raw line feed.
// Outside psyche mode a line longer than 400 bytes is printed as numbered parts:
//   <EVENT-PART seq="1/3" id="0a1b2c3d" ATTRS>PIECE</EVENT-PART>
//   <EVENT-PART seq="2/3" id="0a1b2c3d">PIECE</EVENT-PART>
// whose pieces, joined in order, are the escaped body byte for byte.
// A stream listener read through Claude Code's Monitor (a Self's, or one
// started with `--monitor`), which shows the lines of one event up to 3000
// characters and cuts the rest, prints a line longer than MONITOR_LINE_LIMIT as its head, an
// EVENT line of at most 400 bytes, and after it
//   [Cut at the Monitor's size. Read it whole: "$VELL" read-message -- 'ID' ROW]
// naming the spool row that holds the message, kept there delivered.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <signal.h>

#include "common/fd.h"
#include "common/handoff.h"
#include "common/listener.h"
#include "common/protocol.h"
#include "common/spool.h"
#include "vell/poll/wrapper_contract.h"

namespace vell::poll {

inline constexpr size_t EVENT_LINE_THRESHOLD = 400;
// Split, such a line takes some 1400 characters: two of them still fit in
// one burst.
inline constexpr size_t MONITOR_LINE_LIMIT = 1200;
inline constexpr const char* HANDOFF_CHILD_ENV = common::handoff::HANDOFF_CHILD_ENV;
// --- Recognising bodies (the escapes are `common::escape`'s).
bool body_skips_event_wrap(std::string_view body);
// No line feed and no carriage return: only such a body may be printed as
// it came, since anything else would let its sender write extra lines.
bool is_single_line(std::string_view body);

struct TimedPulse {
  std::string_view target;
  std::string_view fired;
  std::string_view text;
};
[[nodiscard]]
std::optional<TimedPulse> parse_timed_pulse(std::string_view body);

// --- Lines.

// The line for one delivery to the perch `own_id` from `sender` (empty when
// anonymous); nothing when the delivery is not to be shown.
[[nodiscard]]
std::optional<std::string> assemble_event_line(std::string_view own_id, std::string_view sender,
                                               std::string_view body);
// What a poll prints for one delivered body: a one-line pulse trigger as it
// came, else `assemble_event_line`.
[[nodiscard]]
std::optional<std::string> delivery_line(std::string_view own_id, std::string_view sender,
                                         std::string_view body);

std::string chunk_id();
std::vector<std::string> chunk_if_oversized(std::string_view line, size_t limit);
// Writes the line (split unless `psyche_mode`) to standard output, each
// piece followed by a line feed, and flushes. 0, or the errno of the write
// that failed (EPIPE: the reader went away); a line may then be cut.
int emit_event_line(std::string_view line, bool psyche_mode);

// Standard output as a running poll writes it: a reader that stops reading
// blocks the write only in a wait that a stop signal ends, so a stopped poll
// ends however full its output is. A pipe, FIFO or terminal is written
// through a non-blocking description of its own (the shared one keeps its
// flags), a socket with non-blocking sends; anything else, such as a file,
// as it is.
class LineOutput {
 public:
  // `wait_mask`: the signal mask to wait with (`catch_stop_signals`).
  static LineOutput standard(std::optional<sigset_t> wait_mask);
  // 0, or the errno of the failure; EINTR when a stop signal came while the
  // output was full. The text may then be cut.
  int write(std::string_view text);

 private:
  LineOutput() = default;
  common::fd::Fd own_;
  int fd_ = 1;
  bool socket_ = false;
  std::optional<sigset_t> wait_mask_;
};
// As above, through `out`.
int emit_event_line(std::string_view line, bool psyche_mode, LineOutput& out);

// The lines `emit_event_line` writes for `line`, each with its line feed.
std::string event_line_text(std::string_view line, bool psyche_mode);

// Claude Code's Monitor makes one event of what it reads of a command's
// output at once, shows 3000 characters of it and cuts the rest, and passes
// 10 events at once, then one each 2 s, dropping the others unseen: a burst
// of messages would be lost to the model while counted delivered. A stream
// listener read through it writes each batch of deliveries in one write of
// at most MONITOR_BATCH_BYTES, batches at least MONITOR_BATCH_GAP apart,
// MONITOR_BURST of them at once, then one each MONITOR_REFILL: within the
// Monitor's bounds with room to spare. What waits meanwhile waits in the
// spool, where a hook may show it first.
inline constexpr size_t MONITOR_BATCH_BYTES = 2800;
inline constexpr std::chrono::milliseconds MONITOR_BATCH_GAP{1500};
inline constexpr int MONITOR_BURST = 8;
inline constexpr std::chrono::milliseconds MONITOR_REFILL{2500};

class MonitorPace {
 public:
  using Clock = std::chrono::steady_clock;
  explicit MonitorPace(Clock::time_point start);
  // The earliest time at which the next batch may be written.
  Clock::time_point next_batch_at(Clock::time_point now);
  // A batch was written at `now`.
  void wrote(Clock::time_point now);

 private:
  void refill(Clock::time_point now);
  int tokens_ = MONITOR_BURST;
  Clock::time_point refilled_;
  std::optional<Clock::time_point> last_;
};

// The deliveries of one batch, in the order they were added.
class MonitorBatch {
 public:
  // Adds `text` when the batch is empty or it still fits in
  // MONITOR_BATCH_BYTES; false, adding nothing, when it does not.
  bool add(std::string_view text);
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// The text a Self's listener prints for `line` of row `row_id` of the spool
// of `perch_id` when the line is longer than MONITOR_LINE_LIMIT: the line's
// head and the line that names the command printing the row whole, each
// with its line feed. A line that is no EVENT line gives that command alone.
std::string cut_for_monitor(std::string_view line, std::string_view perch_id, int64_t row_id);

// The file-drop line; a path that is not line safe (`common::escape`) also
// goes as `path_hex="HEX"` after `path`, which then only shows it.
std::string compose_file_drop_event(std::string_view kind, std::string_view path,
                                    std::string_view sender);

// --- The drop scan and the loop's limits.

struct Drop {
  std::string kind;  // "commune" or "signoff"
  std::string path;  // canonical, forward slashes
  bool operator==(const Drop&) const = default;
};
// The Self's drop files in `base_dir`/.claude: each a regular file of this
// user's own, not a link (another user's file of that name is passed over).
std::vector<Drop> scan_drop_files(const std::filesystem::path& base_dir, std::string_view perch_id);
std::vector<Drop> dedupe_drops(std::set<std::string>& seen, const std::vector<Drop>& drops);

bool is_handoff_child();
std::chrono::steady_clock::time_point compute_loop_deadline(uint64_t base_wait_ms,
                                                            std::optional<int64_t> next_epoch);

// --- Commands.

struct SetupOptions {
  std::string id;
  std::string mode = "listen";
  bool operator==(const SetupOptions&) const = default;
};

struct PollOptions {
  std::string id;
  std::string mode = "listen";
  bool setup = false;
  bool live = false;
  bool psyche = false;
  uint64_t timeout = 500;
  std::optional<std::string> session_id;
  std::optional<uint64_t> pulse_interval;
  bool once = false;
  // Print for Claude Code's Monitor, as a Self's stream listener does.
  bool monitor = false;
  bool operator==(const PollOptions&) const = default;
};

// Both return the process exit status; a `--psyche` poll that failed while
// the store takes no writes returns STORE_TAKES_NO_WRITES_EXIT_CODE
// (`vell/poll/wrapper_contract.h`) in place of 1.
int run_setup(const SetupOptions& options);
int run_poll(const PollOptions& options);

// Below this much room on the store's file system it is taken for one that
// takes no writes.
inline constexpr uint64_t LOW_SPACE_BYTES = 1u << 20;
// Whether the store's file system takes writes now: not mounted read-only,
// LOW_SPACE_BYTES and an inode left, and a small write to it flushed without
// ENOSPC, EDQUOT, EROFS or EIO. Asked after a failure, whatever its words.
[[nodiscard]]
bool store_takes_writes();

// --- The running poll: its sources and its output.
//
// A poll takes its deliveries from two sources, the spool and the frames
// arriving at its listener, and hands them to its output: the line writer
// prints each as it comes, the Monitor writer in paced batches. For each
// delivery the output answers whether it was written (or is not to be shown
// at all) or is left in the spool; a row is marked only once written, a frame
// confirmed once written or spooled.

enum class Outcome {
  Written,
  NotShown,
  LeftInSpool,
};

// The spool as a running poll's source, for the perch `id` (deferred rows
// too when `with_deferred`: a psyche's poll takes them, other perches leave
// them to the hooks). `watch`: the spool's connection, opened before the
// registration; `wait_mask`: the signal mask to wait with.
class SpoolSource {
 public:
  using Clock = std::chrono::steady_clock;
  SpoolSource(std::string id, bool with_deferred, std::optional<common::spool::Watch> watch,
              std::optional<sigset_t> wait_mask);

  // Whether this pass drains: the spool changed, or a failure is to be tried
  // again, and no wait is on.
  bool due();
  // Whether the spool waits out a failure that was only a wait (a lock held
  // past the busy timeout, a full disk), and until when.
  bool waits() const;
  std::optional<Clock::time_point> retry_at() const { return retry_at_; }
  // A drain begins: it tries whatever a wait was for.
  void begin_drain() { retry_at_.reset(); }
  // Why the spool cannot be read: that ends the run.
  const std::optional<std::string>& failure() const { return failure_; }

  // One pass of `common::spool::pass_oldest` or `pass_leading`: how many rows
  // were passed on, or nothing when the pass failed or their mark did.
  std::optional<size_t> pass_oldest(const std::function<bool(const common::spool::SpoolRow&)>& pass_on);
  std::optional<size_t> pass_leading(
      const std::function<bool(const common::spool::SpoolRow&)>& fits,
      const std::function<bool(std::span<const common::spool::SpoolRow>)>& pass_on);
  // Spools a message that was not written; false, saying so, when it cannot.
  bool spool(const common::protocol::MessageParts& d);

  // --- Rows printed whose mark failed.
  // Whether no mark is owed, after one more try.
  bool settled();
  // One more try at the marks owed, if any.
  void settle_owed();
  // Lets them go, and the drain turn with them: the next drainer passes
  // them on again.
  void let_go() { unmarked_.reset(); }
  // Once mode ends with its delivery, but not before that row is marked:
  // left in hand, the next poll would print it again.
  void settle_before_once_ends();

 private:
  std::optional<size_t> passed(common::spool::Result<common::spool::Passed> taken);
  bool take_stop_until(Clock::time_point until);
  void note_failure(const common::spool::Error& e);

  std::string id_;
  bool with_deferred_ = false;
  std::optional<common::spool::Watch> watch_;
  std::optional<sigset_t> wait_mask_;
  std::optional<std::string> failure_;
  std::optional<common::spool::Unmarked> unmarked_;
  std::optional<Clock::time_point> retry_at_;
};

// What the running poll gives its output: the spool and the listener.
class Sources {
 public:
  // Whether no mark is owed for rows printed earlier, after one more try.
  virtual bool settled() = 0;
  // Whether the spool waits out a failure that was only a wait.
  virtual bool spool_waits() const = 0;
  // One pass of `common::spool::pass_oldest` or `pass_leading` over this
  // perch's spool: how many rows were passed on, or nothing when the pass or
  // its mark failed (the run keeps why, and the rows to mark).
  virtual std::optional<size_t> pass_oldest(
      const std::function<bool(const common::spool::SpoolRow&)>& pass_on) = 0;
  virtual std::optional<size_t> pass_leading(
      const std::function<bool(const common::spool::SpoolRow&)>& fits,
      const std::function<bool(std::span<const common::spool::SpoolRow>)>& pass_on) = 0;
  // The next frame already arriving, if any.
  virtual std::optional<common::listener::Frame> next_frame() = 0;
  // Puts a frame that was not written in the spool; false when it could not
  // be (left unconfirmed, its sender spools it).
  virtual bool spool_frame(const common::listener::Frame& frame) = 0;

 protected:
  ~Sources() = default;
};

// What every output of a running poll shares: standard output, the failure
// that ends the run, and the pulse, which marks a stretch of the interval
// with no delivery at all.
class Writer {
 public:
  using Clock = std::chrono::steady_clock;
  Writer(const PollOptions& options, LineOutput out);
  virtual ~Writer() = default;
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Passes pending rows on; whether one was printed.
  virtual bool drain(Sources& sources) = 0;
  // Takes the frames arriving, `first` in hand; whether one was printed.
  virtual bool take_frames(Sources& sources, common::listener::Frame first) = 0;
  // Whether rows may wait in the spool for the output's pace: it is then
  // drained on every pass, and `next_write_at` bounds the wait.
  virtual bool holds_rows() const { return false; }
  virtual std::optional<Clock::time_point> next_write_at() { return std::nullopt; }

  // Writes the pulse line at once.
  void write_pulse(std::string_view line);
  std::optional<Clock::time_point> pulse_at() const { return pulse_at_; }
  bool failed() const { return error_ != 0; }
  // The run's status once the output failed: a reader that went away ends
  // it like a stop request, and so does a stop that came while the output
  // was full; any other failure is reported.
  int closed_status() const;

 protected:
  void restart_pulse();
  const PollOptions& o_;
  LineOutput out_;
  int error_ = 0;  // the errno of the write that failed
  bool in_hand_failed_ = false;

 private:
  std::optional<Clock::time_point> pulse_at_;
};

// Each delivery as its EVENT line (in parts outside psyche mode), written
// as it comes. `keeps_in_hand`: a wrapper's inner poll, which keeps its
// delivery on disk first (`in_hand`).
class LineWriter final : public Writer {
 public:
  LineWriter(const PollOptions& options, LineOutput out, bool keeps_in_hand)
      : Writer(options, std::move(out)), keeps_in_hand_(keeps_in_hand) {}
  bool drain(Sources& sources) override;
  bool take_frames(Sources& sources, common::listener::Frame first) override;

 private:
  Outcome deliver(const common::protocol::MessageParts& d);
  bool keep_in_hand(std::string_view line);
  void deliver_frame(Sources& sources, common::listener::Frame& frame, bool& printed);
  bool keeps_in_hand_;
};

// Deliveries for Claude Code's Monitor: in batches at its pace
// (`MonitorPace`, `MonitorBatch`), a line too long for it cut, with the
// command that reads it whole from its row (`cut_for_monitor`).
class MonitorWriter final : public Writer {
 public:
  MonitorWriter(const PollOptions& options, LineOutput out);
  bool drain(Sources& sources) override;
  bool take_frames(Sources& sources, common::listener::Frame first) override;
  bool holds_rows() const override { return held_; }
  std::optional<Clock::time_point> next_write_at() override;

 private:
  std::string text_for(const common::protocol::MessageParts& d, std::optional<int64_t> row) const;
  std::optional<int64_t> keep_delivered(const common::protocol::MessageParts& d) const;
  bool batch_due();
  Outcome write_batch(const std::string& batch);
  bool leave_in_spool(Sources& sources, const common::listener::Frame& frame);
  MonitorPace pace_;
  // Rows may wait in the spool for the pace, so that frames queue behind them.
  bool held_ = false;
};

// --- The hand-off to another installed executable.

// Whether this run is a hand-off's successor whose predecessor printed for
// Claude Code's Monitor: as its VELL_HANDOFF_FORM says, else (an older
// version, which names no form) when CLAUDECODE=1, by which it chose.
bool handed_monitor_form();
// Whether the run prints for Claude Code's Monitor: a stream poll (neither
// --once nor --psyche) with --live or --monitor, or one that keeps the form
// of its predecessor (`handed_monitor_form`). Never by what the environment
// says otherwise: every command a Claude Code session starts, a user's
// script among them, inherits its CLAUDECODE=1.
bool reads_through_monitor(const PollOptions& options);
// The executable to hand over to, when another is installed, this run is
// no successor itself and that file has not failed a hand-off of this run.
std::optional<std::filesystem::path> handoff_target();
// Hands the run over to `target`: under a wrapper, says so and leaves the
// perch to it (HANDOFF_DEFER_EXIT_CODE); else closes `listener` first and
// runs the successor poll in its place, with the words that older versions
// take too and the form in its environment (VELL_HANDOFF_FORM, and
// CLAUDECODE as an older version reads it). The run's exit status; nothing
// when the successor would not start or failed (HANDOFF_FAILED on standard
// error): `listener` is then bound again and the run goes on.
std::optional<int> hand_over(const PollOptions& options, const std::filesystem::path& target,
                             std::optional<common::listener::PerchListener>& listener);

}  // namespace vell::poll
