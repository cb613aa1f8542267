#pragma once

// A poll takes its deliveries from two sources, the spool and the frames
// arriving at its listener, and hands them to its output: the line writer
// prints each as it comes, the Monitor writer in paced batches. For each
// delivery the output answers whether it was written (or is not to be shown
// at all) or is left in the spool; a row is marked only once written, a frame
// confirmed once written or spooled to wait for the output's pace. An output
// that fails ends the run, and the frames it took go back to their senders.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "common/listener.h"
#include "common/protocol.h"
#include "common/spool.h"
#include "vell/poll.h"
#include "vell/poll/monitor_pace.h"
#include "vell/poll/output.h"

namespace vell::poll {

enum class Outcome {
  Written,
  NotShown,
  LeftInSpool,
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
  // A delivered row for a frame's long message (`SpoolSource::keep`).
  virtual common::spool::Result<int64_t> keep_frame(const common::protocol::MessageParts& d) = 0;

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
// delivery on disk first (`in_hand`, `vell/poll/wrapper_contract.h`).
class LineWriter final : public Writer {
 public:
  LineWriter(const PollOptions& options, LineOutput out, bool keeps_in_hand)
      : Writer(options, std::move(out)), keeps_in_hand_(keeps_in_hand) {}
  bool drain(Sources& sources) override;
  bool take_frames(Sources& sources, common::listener::Frame first) override;

 private:
  Outcome deliver(const common::protocol::MessageParts& d);
  bool keep_in_hand(std::string_view line);
  void deliver_frame(common::listener::Frame& frame, bool& printed);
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
  std::string text_for(const common::protocol::MessageParts& d, int64_t row) const;
  std::optional<std::string> frame_text(Sources& sources, const common::protocol::MessageParts& d) const;
  bool batch_due();
  Outcome write_batch(const std::string& batch);
  bool leave_in_spool(Sources& sources, const common::listener::Frame& frame);
  MonitorPace pace_;
  // Rows may wait in the spool for the pace, so that frames queue behind them.
  bool held_ = false;
};

}  // namespace vell::poll
