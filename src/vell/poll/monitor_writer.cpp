// The output of a poll read through Claude Code's Monitor: deliveries go
// out in paced batches, a line too long for the Monitor as its head and the
// command that reads it whole from its spool row.

#include <cerrno>
#include <cstdio>

#include "common/process.h"
#include "common/spool.h"
#include "vell/poll/chunk.h"
#include "vell/poll/delivery_line.h"
#include "vell/poll/monitor_pace.h"
#include "vell/poll/spool_source.h"
#include "vell/poll/writer.h"

namespace vell::poll {

MonitorWriter::MonitorWriter(const PollOptions& options, LineOutput out)
    : Writer(options, std::move(out)), pace_(Clock::now()) {}

// The oldest pending rows that fit one batch, written once it is due and
// marked once written; the rest wait for the next. `held_` stays set while
// rows may wait, so that frames queue behind them.
bool MonitorWriter::drain(Sources& sources) {
  held_ = true;
  if (!sources.settled() || !batch_due()) return false;
  MonitorBatch batch;
  auto fits = [&](const common::spool::SpoolRow& row) {
    return batch.add(text_for({row.from_id, row.body}, row.id));
  };
  auto write = [&](std::span<const common::spool::SpoolRow>) {
    return write_batch(batch.text()) == Outcome::Written;
  };
  auto rows = sources.pass_leading(fits, write);
  if (rows == size_t{0} && !error_) held_ = false;
  return false;
}

namespace {

// How long the frames of a batch are held while more are taken: with one
// spool step after it, still well within their senders' wait for the
// receipt, however slowly the spool answers meanwhile.
constexpr auto BATCH_HOLD = 2 * FRAME_SPOOL_WAIT;

}  // namespace

// The frames arriving now: as many as fit a batch go out in it when it is
// due and nothing waits ahead of them; the others wait in the spool. Each
// is confirmed once written or spooled, so only a batch's are held, and
// not past BATCH_HOLD. Frames that keep coming are taken only until a batch
// is due: it goes out then, whatever still arrives. A frame whose row
// cannot be had in time is refused, unconfirmed and never shown: its
// sender spools it.
bool MonitorWriter::take_frames(Sources& sources, common::listener::Frame first) {
  bool open = !held_ && batch_due();
  MonitorBatch batch;
  std::vector<common::listener::Frame> in_batch;
  auto hold_until = Clock::now() + BATCH_HOLD;
  std::optional<common::listener::Frame> frame = std::move(first);
  while (frame) {
    bool refused = false;
    if (open) {
      auto text = frame_text(sources, common::protocol::parse_frame_text(frame->text));
      refused = !text;
      open = refused || batch.add(*text);
      if (open && !refused) in_batch.push_back(std::move(*frame));
    }
    if (!open && leave_in_spool(sources, *frame)) frame->confirm();  // else unconfirmed: its sender spools it
    if (common::process::stop_requested() || (!open && !sources.spool_waits() && batch_due())) break;
    if (!in_batch.empty() && Clock::now() >= hold_until) break;
    frame = sources.next_frame();
  }
  // A batch that cannot be written ends the run: its frames go back to
  // their senders unconfirmed, who spool them and say so.
  if (write_batch(batch.text()) == Outcome::Written) {
    for (auto& frame : in_batch) frame.confirm();
  }
  return false;
}

std::optional<Writer::Clock::time_point> MonitorWriter::next_write_at() {
  if (!held_) return std::nullopt;
  return pace_.next_batch_at(Clock::now());
}

bool MonitorWriter::leave_in_spool(Sources& sources, const common::listener::Frame& frame) {
  if (!sources.spool_frame(frame)) return false;
  held_ = true;
  return true;
}

namespace {

// A line too long for the Monitor as its head and the command that reads it
// whole from `row`; without a row the line goes in parts, which the Monitor
// then shows cut.
std::string monitor_text(const std::string& line, std::string_view id, std::optional<int64_t> row) {
  if (line.size() <= MONITOR_LINE_LIMIT || !row) return event_line_text(line, false);
  return cut_for_monitor(line, id, *row);
}

}  // namespace

// What the Monitor is given for one row (nothing for one not shown).
std::string MonitorWriter::text_for(const common::protocol::MessageParts& d, int64_t row) const {
  auto line = delivery_line(o_.id, d.sender, d.body);
  return line ? monitor_text(*line, o_.id, row) : std::string();
}

// A frame's text, read whole from a delivered row made now when it is
// long; none when that row cannot be had in time (the spool busy or full),
// so that the frame goes back to its sender rather than being held past
// its wait.
std::optional<std::string> MonitorWriter::frame_text(Sources& sources,
                                                     const common::protocol::MessageParts& d) const {
  auto line = delivery_line(o_.id, d.sender, d.body);
  if (!line) return std::string();
  if (line->size() <= MONITOR_LINE_LIMIT) return monitor_text(*line, o_.id, std::nullopt);
  auto kept = sources.keep_frame(d);
  if (kept) return monitor_text(*line, o_.id, *kept);
  if (kept.error().retryable()) return std::nullopt;
  std::fprintf(stderr, "WARNING: a long message to %s is printed whole, no row holds it: %s\n",
               o_.id.c_str(), kept.error().message.c_str());
  return monitor_text(*line, o_.id, std::nullopt);
}

bool MonitorWriter::batch_due() {
  auto now = Clock::now();
  return pace_.next_batch_at(now) <= now;
}

// One batch in one write.
Outcome MonitorWriter::write_batch(const std::string& batch) {
  if (batch.empty()) return Outcome::Written;
  if (std::fflush(stdout) != 0) {
    error_ = errno;
    return Outcome::LeftInSpool;
  }
  error_ = out_.write(batch);
  if (error_) return Outcome::LeftInSpool;
  pace_.wrote(Clock::now());
  restart_pulse();
  return Outcome::Written;
}

}  // namespace vell::poll
