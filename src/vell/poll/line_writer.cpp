// The plain output of a poll: each delivery as its line, as it comes.

#include "common/process.h"
#include "vell/poll/chunk.h"
#include "vell/poll/delivery_line.h"
#include "vell/poll/wrapper_contract.h"
#include "vell/poll/writer.h"

namespace vell::poll {

// A psyche's poll takes deferred rows too; other perches leave them to the
// hooks. Rows are taken one at a time, each marked delivered only once its
// line is written, so that a kill prints at most the one in hand twice and
// loses none; a line that cannot be written leaves its row pending. Once
// mode stops at the first that prints.
bool LineWriter::drain(Sources& sources) {
  if (!sources.settled()) return false;
  bool printed = false;
  auto pass_on = [&](const common::spool::SpoolRow& row) {
    auto outcome = deliver({row.from_id, row.body});
    if (outcome == Outcome::Written) printed = true;
    return outcome != Outcome::LeftInSpool;
  };
  while (!(printed && o_.once) && !common::process::stop_requested()) {
    auto rows = sources.pass_oldest(pass_on);
    if (!rows || *rows == 0) break;
  }
  return printed;
}

bool LineWriter::take_frames(Sources& sources, common::listener::Frame first) {
  bool printed = false;
  deliver_frame(first, printed);
  // Take every frame already arriving before the next pass's spool and
  // alarm work, so that no sender waits for its receipt behind them.
  while (!o_.once && !error_ && !common::process::stop_requested()) {
    auto more = sources.next_frame();
    if (!more) break;
    deliver_frame(*more, printed);
  }
  return printed;
}

// The sender's receipt goes only once its line is written; a kill before
// that resets the connection and the sender spools it itself. A kill
// between the line and the receipt prints it twice, never loses it. A line
// that cannot be written (or kept in hand) ends the run, and its frame goes
// back to its sender unconfirmed: the sender spools it, and says so.
void LineWriter::deliver_frame(common::listener::Frame& frame, bool& printed) {
  auto outcome = deliver(common::protocol::parse_frame_text(frame.text));
  if (outcome == Outcome::Written) printed = true;
  if (outcome != Outcome::LeftInSpool) frame.confirm();
}

// A line that cannot be written sets `error_`, and the delivery goes back.
Outcome LineWriter::deliver(const common::protocol::MessageParts& d) {
  auto line = delivery_line(o_.id, d.sender, d.body);
  if (!line) return Outcome::NotShown;
  if (keeps_in_hand_ && !keep_in_hand(*line)) return Outcome::LeftInSpool;
  error_ = emit_event_line(*line, o_.psyche, out_);
  if (error_) {
    // Back to its spool or its sender: in nobody's hand.
    if (keeps_in_hand_) (void)in_hand::forget(o_.id);
    return Outcome::LeftInSpool;
  }
  restart_pulse();
  return Outcome::Written;
}

// A wrapper's delivery is on disk before anyone is told it was taken. One
// that cannot be kept is not taken: as a line that cannot be written, its
// row stays pending and its frame goes back to its sender, and the run ends.
bool LineWriter::keep_in_hand(std::string_view line) {
  auto kept = in_hand::keep(o_.id, {event_line_text(line, true), std::nullopt});
  if (kept) return true;
  error_ = kept.error().value();
  in_hand_failed_ = true;
  return false;
}

}  // namespace vell::poll
