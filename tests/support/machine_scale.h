#pragma once

// How heavy this machine is for the suite: the cores this process may run on
// and whether the build carries the sanitizers. Stress cases size their work
// by it (never below what proves their point), and waits that end a case
// grow by it, so that a slow machine meets a bound only on a real hang.

#include <chrono>

namespace testing_support::machine_scale {

// Cores in this process's affinity mask (what `taskset` leaves), at least 1.
int cores();

// Whether this is the ASan+UBSan build.
bool sanitized();

// How many times slower than an unsanitized 8-core machine this one is
// taken to be: 1 there, up to 16 under the sanitizers on 1 or 2 cores.
int slowness();

// `full` on a fast machine, divided by slowness() here, never below `least`.
int work(int full, int least);

// A bound on a hang, `base` as it holds on a fast machine, grown by
// slowness() and kept below ctest's own limit for one case.
std::chrono::milliseconds hang_bound(std::chrono::milliseconds base);

}  // namespace testing_support::machine_scale
