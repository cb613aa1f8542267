#include "support/machine_scale.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace testing_support::machine_scale {

int cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return std::max(1, CPU_COUNT(&set));
}

bool sanitized() {
#ifdef VELL_TEST_SANITIZED
  return true;
#else
  return false;
#endif
}

namespace {

// Each CPU's busy time so far (all but idle and iowait, in clock ticks), by
// its number, from /proc/stat.
std::vector<uint64_t> busy_ticks() {
  std::vector<uint64_t> ticks;
  std::ifstream in("/proc/stat");
  std::string line;
  while (std::getline(in, line)) {
    unsigned cpu = 0;
    unsigned long long t[8] = {};  // user nice system idle iowait irq softirq steal
    if (std::sscanf(line.c_str(), "cpu%u %llu %llu %llu %llu %llu %llu %llu %llu", &cpu, &t[0],
                    &t[1], &t[2], &t[3], &t[4], &t[5], &t[6], &t[7]) != 9 ||
        cpu >= CPU_SETSIZE) {
      continue;
    }
    if (ticks.size() <= cpu) ticks.resize(cpu + 1);
    ticks[cpu] = t[0] + t[1] + t[2] + t[5] + t[6] + t[7];
  }
  return ticks;
}

// The part of the machine's load that runs on the cores of `mine`: the
// whole of it when they are every online core; else their share of the
// busy time over a short sample (a load pinned to them falls there whole),
// or their share of the cores when the machine is idle.
double share_of_load(const cpu_set_t& mine, long online) {
  int ours = CPU_COUNT(&mine);
  if (ours >= online) return 1.0;
  auto before = busy_ticks();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto after = busy_ticks();
  double on_ours = 0, on_all = 0;
  for (size_t cpu = 0; cpu < after.size() && cpu < before.size(); ++cpu) {
    double spent = after[cpu] > before[cpu] ? static_cast<double>(after[cpu] - before[cpu]) : 0;
    on_all += spent;
    if (CPU_ISSET(cpu, &mine)) on_ours += spent;
  }
  if (on_all <= 0) return static_cast<double>(ours) / static_cast<double>(online);
  return on_ours / on_all;
}

}  // namespace

int busy() {
  // Read once: a case's bounds must not change under it. The load is the
  // whole machine's; what falls on the cores this process may run on is
  // shared out over them.
  static const int factor = [] {
    double load = 0;
    FILE* f = std::fopen("/proc/loadavg", "r");
    if (f == nullptr) return 1;
    if (std::fscanf(f, "%lf", &load) != 1) load = 0;
    std::fclose(f);
    long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    if (online < 1) online = 1;
    cpu_set_t mine;
    CPU_ZERO(&mine);
    if (::sched_getaffinity(0, sizeof mine, &mine) != 0) return 1;
    double on_ours = load * share_of_load(mine, online);
    return std::clamp(static_cast<int>(std::ceil(on_ours / cores())), 1, 8);
  }();
  return factor;
}

int slowness() {
  // On the same two cores the suite ran eight times longer under ASan+UBSan
  // (a Debug build) than in Release, its heaviest cases past their limits.
  // With the work divided by this too, four is ample for the bounds.
  int by_cores = std::clamp(8 / cores(), 1, 4);
  return std::max(by_cores, busy()) * (sanitized() ? 4 : 1);
}

int work(int full, int least) { return std::max(least, full / slowness()); }

std::chrono::milliseconds hang_bound(std::chrono::milliseconds base) {
  // ctest ends a case at VELL_TEST_TIMEOUT_SECS; a bound of our own must
  // come first, so that the case reports what it was waiting for.
  auto ceiling = std::chrono::milliseconds(std::chrono::seconds(VELL_TEST_TIMEOUT_SECS)) * 8 / 10;
  return std::min(base * slowness(), std::max(base, ceiling));
}

}  // namespace testing_support::machine_scale

namespace {

// The tool's git limits (500 ms for a routine call) are met on an idle
// machine; a loaded one that runs the suite's cases side by side can pass
// them on a call that did nothing wrong, whatever its cores (a seal left
// undone shows as rows left over). Every case, and every binary it starts,
// gets them grown by the slowness, four at least, unless the case says
// otherwise.
[[maybe_unused]] const bool git_limits_grown = [] {
  auto factor = std::to_string(std::max(4, testing_support::machine_scale::slowness()));
  return ::setenv("VELL_TEST_GIT_TIME_FACTOR", factor.c_str(), 0) == 0;
}();

}  // namespace
