// What every output of a running poll shares: the pulse and the failure
// that ends the run.

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "vell/poll/chunk.h"
#include "vell/poll/writer.h"

namespace vell::poll {

Writer::Writer(const PollOptions& options, LineOutput out) : o_(options), out_(std::move(out)) {
  restart_pulse();
}

void Writer::write_pulse(std::string_view line) { error_ = emit_event_line(line, o_.psyche, out_); }

int Writer::closed_status() const {
  if (in_hand_failed_) {
    std::fprintf(stderr, "IN_HAND_FAILED: poll %s cannot keep its delivery on disk: %s\n",
                 o_.id.c_str(), std::strerror(error_));
    return 1;
  }
  if (error_ == EPIPE || error_ == EINTR) return 0;
  std::fprintf(stderr, "OUTPUT_FAILED: poll %s cannot write its output: %s\n", o_.id.c_str(),
               std::strerror(error_));
  return 1;
}

void Writer::restart_pulse() {
  if (!o_.pulse_interval) return;
  constexpr uint64_t MAX_SECS = uint64_t{1} << 32;  // keeps the clock from overflowing
  pulse_at_ = Clock::now() + std::chrono::seconds(std::min(*o_.pulse_interval, MAX_SECS));
}

}  // namespace vell::poll
