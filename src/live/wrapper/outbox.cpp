// What the wrapper sends: the markers of the psyche's answers, kept in order
// for a later try when even the target's spool refuses them (a full disk),
// and the word to the Self when the wrapper gives up; and whether the store
// takes writes at all.

#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>

#include "common/vellary.h"
#include "live/wrapper.h"
#include "vell/send.h"

namespace live::wrapper {

namespace {

vell::send::Delivery send_guarded(std::string_view target, std::string_view sender,
                                  std::string_view body) {
  // As `deliver_body` does: no failure inside the send ends the loop.
  try {
    return vell::send::deliver_message(target, sender, body);
  } catch (...) {
    return {vell::send::Route::Lost, "the send failed"};
  }
}

}  // namespace

void WrapperState::send_marker(const std::string& name, const std::string& target,
                               std::string content) {
  // Behind older ones still kept: the Self reads them in the order written.
  if (kept_markers_.empty()) {
    auto sent = send_guarded(target, psyche_id_, content);
    if (sent.route != vell::send::Route::Lost) return;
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

void WrapperState::retry_kept_markers() {
  while (!kept_markers_.empty()) {
    const auto& next = kept_markers_.front();
    if (send_guarded(next.target, psyche_id_, next.content).route == vell::send::Route::Lost) {
      return;
    }
    log_.line("[MARKER] " + next.name + " to " + next.target + " delivered on a later try");
    kept_marker_bytes_ -= next.content.size();
    kept_markers_.pop_front();
  }
}

void WrapperState::log_lost_markers() {
  if (kept_markers_.empty()) return;
  log_.line("[MARKER] " + std::to_string(kept_markers_.size()) +
            " kept markers never delivered; lost with this wrapper");
}

bool WrapperState::tell_self(std::string_view text) {
  auto sent = send_guarded(self_id_, psyche_id_, text);
  if (sent.route == vell::send::Route::Lost) {
    log_.line("could not tell " + self_id_ + ": " + sent.error);
    return false;
  }
  log_.line("told " + self_id_ + ": " + std::string(text));
  return true;
}

bool store_takes_no_writes(std::string_view poll_stderr) {
  // SQLite says "database or disk is full", the file calls ENOSPC's text; a
  // store remounted read-only (as after an I/O error) gives EROFS's text or
  // SQLite's "readonly database", a failing disk EIO's or "disk I/O error".
  // A full disk may show as another failure (an I/O error of the spool's
  // log), so the store's file system is asked as well.
  for (std::string_view said : {"disk is full", "readonly database", "disk I/O error"}) {
    if (poll_stderr.find(said) != std::string_view::npos) return true;
  }
  for (int code : {ENOSPC, EROFS, EIO}) {
    if (poll_stderr.find(std::strerror(code)) != std::string_view::npos) return true;
  }
  struct statvfs st {};
  if (::statvfs(common::vellary::vellary_dir().c_str(), &st) != 0) return false;
  uint64_t free_bytes = static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
  return free_bytes < LOW_SPACE_BYTES || (st.f_files != 0 && st.f_favail == 0) ||
         (st.f_flag & ST_RDONLY) != 0;
}

}  // namespace live::wrapper
