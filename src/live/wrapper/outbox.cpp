// What the wrapper sends (see outbox.h): the one send, the markers of an
// answer, and the kept markers.

#include "live/wrapper/outbox.h"

#include "common/delivery.h"
#include "common/id_validate.h"
#include "common/vellary/names.h"
#include "live/wrapper/claude.h"

namespace live::wrapper {

namespace {

using common::delivery::Delivery;
using common::delivery::Route;

// A send of the wrapper's, as its log tells it: a store that cannot be made
// reads as "the send failed".
Delivery deliver(std::string_view target, std::string_view sender, std::string_view body) {
  auto sent = common::delivery::deliver_message(target, sender, body);
  if (sent.fatal) sent.error = "the send failed";
  return sent;
}

// One line for every opening tag of an answer left unclosed, however many.
std::string unclosed_line(const claude::ParsedMarkers& parsed) {
  std::string line = "[MARKER] " + std::to_string(parsed.unclosed) + " opening tag" +
                     (parsed.unclosed == 1 ? "" : "s") + " without a closing tag, ignored:";
  for (const auto& name : parsed.unclosed_names) line += " [" + name + "]";
  if (parsed.more_unclosed_names) line += " ...";
  return line;
}

}  // namespace

Outbox::Outbox(std::string self_id, std::string psyche_id, WrapperLog log)
    : self_id_(std::move(self_id)), psyche_id_(std::move(psyche_id)), log_(std::move(log)) {}

void Outbox::send_markers(const std::optional<std::string>& sender, std::string_view answer) {
  auto parsed = claude::parse_markers(answer);
  if (parsed.unclosed > 0) log_.line(unclosed_line(parsed));
  size_t found = parsed.markers.size();
  auto cut = claude::cap_markers(parsed.markers);
  // Echo-commune envelopes carry the psyche's own id as their sender:
  // answering there would feed the psyche to itself. Nor does a psyche
  // answer another psyche: two that always answer would run each other's
  // `claude` without end.
  bool answerable = sender && !common::vellary::is_psyche_id(*sender) &&
                    common::id_validate::validate_id(*sender);
  for (const auto& marker : parsed.markers) {
    if (marker.type == claude::MarkerType::Unknown) {
      log_.line("[MARKER] unknown marker type: " + marker.name);
      continue;
    }
    bool reply = marker.type == claude::MarkerType::Reply;
    const std::string& target = reply && answerable ? *sender : self_id_;
    log_.line("[MARKER] " + marker.name + " to " + target + ": " +
              std::to_string(marker.content.size()) + " chars");
    send_marker(marker.name, target, marker.content);
  }
  if (cut.markers > 0) {
    std::string what = std::to_string(cut.markers) + " of " + std::to_string(found) +
                       " markers (" + std::to_string(cut.bytes) + " bytes)";
    std::string caps = std::to_string(claude::MAX_MARKERS_PER_ANSWER) + " markers and " +
                       std::to_string(claude::MAX_MARKER_BYTES_PER_ANSWER) + " bytes per answer";
    log_.line("[MARKER] cut " + what + ": past the caps of " + caps);
    (void)tell_self("MARKERS_CUT: " + psyche_id_ + " did not send " + what +
                    " of one answer, past the caps of " + caps);
  }
}

void Outbox::send_marker(const std::string& name, const std::string& target,
                         std::string content) {
  // Behind older ones still kept: the Self reads them in the order written.
  if (kept_markers_.empty()) {
    auto sent = deliver(target, psyche_id_, content);
    if (sent.route != Route::Lost) return;
    log_.line("[MARKER] " + name + " to " + target + " not delivered: " + sent.error +
              "; kept for a later try");
  } else {
    log_.line("[MARKER] " + name + " to " + target + " kept behind " +
              std::to_string(kept_markers_.size()) + " undelivered");
  }
  kept_marker_bytes_ += content.size();
  kept_markers_.push_back({name, target, std::move(content)});
  while (kept_markers_.size() > MAX_KEPT_MARKERS || kept_marker_bytes_ > MAX_KEPT_MARKER_BYTES) {
    const auto& oldest = kept_markers_.front();
    log_.line("[MARKER] " + oldest.name + " to " + oldest.target + " (" +
              std::to_string(oldest.content.size()) + " bytes) dropped: too many kept undelivered");
    kept_marker_bytes_ -= oldest.content.size();
    kept_markers_.pop_front();
  }
}

void Outbox::retry_kept_markers() {
  while (!kept_markers_.empty()) {
    const auto& next = kept_markers_.front();
    if (deliver(next.target, psyche_id_, next.content).route == Route::Lost) {
      return;
    }
    log_.line("[MARKER] " + next.name + " to " + next.target + " delivered on a later try");
    kept_marker_bytes_ -= next.content.size();
    kept_markers_.pop_front();
  }
}

void Outbox::log_lost_markers() const {
  if (kept_markers_.empty()) return;
  log_.line("[MARKER] " + std::to_string(kept_markers_.size()) +
            " kept markers never delivered; lost with this wrapper");
}

std::expected<void, std::string> Outbox::tell_self(std::string_view text) const {
  auto sent = deliver(self_id_, psyche_id_, text);
  if (sent.route == Route::Lost) return std::unexpected(std::move(sent.error));
  return {};
}

}  // namespace live::wrapper
