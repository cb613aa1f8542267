#pragma once

// How long one wait of the poll loop may last, and whether this run may
// hand over to another executable again.

#include <chrono>
#include <cstdint>
#include <optional>

#include "common/handoff.h"

namespace vell::poll {

inline constexpr const char* HANDOFF_CHILD_ENV = common::handoff::HANDOFF_CHILD_ENV;

bool is_handoff_child();
std::chrono::steady_clock::time_point compute_loop_deadline(uint64_t base_wait_ms,
                                                            std::optional<int64_t> next_epoch);

}  // namespace vell::poll
