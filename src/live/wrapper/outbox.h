#pragma once

// What the wrapper sends, all from the psyche: the markers of its answers,
// and the word to its Self (a run that failed, markers past their caps, a
// wrapper that gave up). No failure of a send ends the wrapper: a store
// folder that cannot be created is a lost delivery like a full disk.
//
// A marker that not even its target's spool took (a full disk) is logged
// and kept, in order, for `retry_kept_markers`; so is every marker behind
// it, so that the Self reads them in the order written. At most
// MAX_KEPT_MARKERS and MAX_KEPT_MARKER_BYTES are kept, the oldest dropped
// first; what is still kept when the wrapper ends is lost with it.

#include <cstddef>
#include <deque>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "live/wrapper/log.h"

namespace live::wrapper {

inline constexpr size_t MAX_KEPT_MARKERS = 1000;
inline constexpr size_t MAX_KEPT_MARKER_BYTES = 8u << 20;

class Outbox {
 public:
  Outbox(std::string self_id, std::string psyche_id, WrapperLog log);

  // Sends each marker of `answer` on: REPLY to `sender` (the one classify
  // found in the delivery answered), else to the Self, as it goes too when
  // the sender is a psyche or no valid perch id; NOTIFY to the Self. Markers
  // past the caps of one answer are not sent; the Self is told how many.
  void send_markers(const std::optional<std::string>& sender, std::string_view answer);
  // Sends the kept markers again, oldest first, until one fails again.
  void retry_kept_markers();
  // Logs how many kept markers are lost, if any.
  void log_lost_markers() const;

  // Tells the Self `text`; the error when nobody took it. It logs nothing:
  // each caller says what it told.
  [[nodiscard]]
  std::expected<void, std::string> tell_self(std::string_view text) const;

 private:
  // Sends one marker's content, or keeps it (see above).
  void send_marker(const std::string& name, const std::string& target, std::string content);

  struct KeptMarker {
    std::string name;
    std::string target;
    std::string content;
  };

  std::string self_id_;
  std::string psyche_id_;
  WrapperLog log_;
  std::deque<KeptMarker> kept_markers_;
  size_t kept_marker_bytes_ = 0;
};

}  // namespace live::wrapper
