#pragma once

// Pieces of the wrapper's start: the drain of signoff envelopes that an
// earlier wrapper left in the psyche's spool, and the conversion of the
// wrapper's monotonic clock to Unix seconds and back (so that the daily
// refresh clock survives a hand-over).

#include <chrono>
#include <cstdint>
#include <string_view>
#include <vector>

#include "common/spool.h"

namespace live::wrapper {
class WrapperState;
}

namespace live::wrapper::lifecycle {

// The ids of the rows whose body is a signoff envelope that the psyche's
// poll would print as it is, in row order.
std::vector<int64_t> stale_signoff_ids(std::string_view psyche_id,
                                       const std::vector<common::spool::SpoolRow>& rows);
// Marks those rows of the psyche's spool delivered and logs how many.
void drain_stale_init_signoffs(WrapperState& state);

int64_t instant_to_epoch(std::chrono::steady_clock::time_point instant);
// A future epoch, or one too old to represent, gives now.
std::chrono::steady_clock::time_point epoch_to_instant(int64_t epoch);

}  // namespace live::wrapper::lifecycle
