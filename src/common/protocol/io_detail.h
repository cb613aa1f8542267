#pragma once

// Shared by the frame and socket sources of common::protocol only.

#include <optional>
#include <string_view>

#include "common/protocol.h"

namespace common::protocol::detail {

// The error of a failed system call, from its errno.
IoError os_error(int err);

// Waits until `fd` is ready for `events` (POLLIN, POLLOUT) or the deadline
// passes (TimedOut); without a deadline, waits as long as it takes.
[[nodiscard]]
IoResult<> wait_ready(int fd, short events, std::optional<Deadline> deadline);
// The same, spending `budget` (none: waits as long as it takes).
[[nodiscard]]
IoResult<> wait_ready(int fd, short events, WaitBudget* budget);

}  // namespace common::protocol::detail
