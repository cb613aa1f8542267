#pragma once

// How heavy this machine is for the suite: the cores this process may run on,
// how busy the machine already is, and whether the build carries the
// sanitizers. Stress cases size their work
// by it (never below what proves their point), and waits that end a case
// grow by it, so that a slow machine meets a bound only on a real hang.

#include <chrono>

namespace testing_support::machine_scale {

// Cores in this process's affinity mask (what `taskset` leaves), at least 1.
int cores();

// Whether this is the ASan+UBSan build.
bool sanitized();

// How many runnable tasks each core of cores() has as this process starts,
// from 1 up to 8: the one-minute load average, the part of it that falls on
// those cores (by their share of the machine's busy time over 100 ms, taken
// only when they are not every online core) over their number.
int busy();

// How many times slower than an idle, unsanitized 8-core machine this one is
// taken to be: 1 there, the larger of the cores' and the load's share,
// times 4 under the sanitizers (so up to 32).
int slowness();

// `full` on a fast machine, divided by slowness() here, never below `least`.
int work(int full, int least);

// A bound on a hang, `base` as it holds on a fast machine, grown by
// slowness() and kept below ctest's own limit for one case.
std::chrono::milliseconds hang_bound(std::chrono::milliseconds base);

}  // namespace testing_support::machine_scale
