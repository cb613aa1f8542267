#pragma once

namespace common::trace {

// Tracing is on when ZEK_TRACE is set, valid UTF-8, not empty and not "0".
bool enabled();

}  // namespace common::trace
