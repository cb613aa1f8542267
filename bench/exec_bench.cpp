// Times a command started N times, one after another, the way a hook starts
// `vell`: fork, exec, wait. Prints one summary line.
//
//   vell_exec_bench [--runs N] [--warmup W] [--stdin TEXT] -- PROGRAM ARGS...
//
// Exits 1 when any run fails, so a broken command never yields a figure.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "timing.h"

int main(int argc, char** argv) {
  int runs = 200, warmup = 10;
  bench::Child child;
  int i = 1;
  for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
    if (i + 1 >= argc) break;
    if (std::strcmp(argv[i], "--runs") == 0) {
      runs = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--warmup") == 0) {
      warmup = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--stdin") == 0) {
      child.stdin_text = argv[++i];
    } else {
      break;
    }
  }
  if (i >= argc || std::strcmp(argv[i], "--") != 0 || i + 1 >= argc || runs <= 0) {
    std::fprintf(stderr, "usage: %s [--runs N] [--warmup W] [--stdin TEXT] -- PROGRAM ARGS...\n",
                 argv[0]);
    return 2;
  }
  for (++i; i < argc; ++i) child.argv.emplace_back(argv[i]);

  for (int w = 0; w < warmup; ++w) {
    if (!bench::time_once(child)) return 1;
  }
  std::vector<bench::Clock::duration> samples;
  samples.reserve(static_cast<size_t>(runs));
  for (int r = 0; r < runs; ++r) {
    auto t = bench::time_once(child);
    if (!t) return 1;
    samples.push_back(*t);
  }
  std::printf("%s\n", bench::format(bench::summarize(std::move(samples))).c_str());
  return 0;
}
