#pragma once

#include <optional>
#include <string_view>

#include <signal.h>

#include "common/fd.h"

namespace vell::poll {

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

}  // namespace vell::poll
