// Times a command started N times, one after another, the way a hook starts
// `vell`: fork, exec, wait. Prints one summary line. With `--vs`, a second
// command (the baseline) runs alternately with the first, so that both see
// the same machine from moment to moment, and a second line follows.
//
//   vell_exec_bench [--runs N] [--warmup W] [--stdin TEXT] -- PROGRAM ARGS...
//                   [--vs PROGRAM ARGS...]
//
// Exits 1 when any run fails, so a broken command never yields a figure.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "timing.h"

int main(int argc, char** argv) {
  int runs = 200, warmup = 10;
  bench::Child ours, base;
  int i = 1;
  for (; i + 1 < argc && std::strcmp(argv[i], "--") != 0; i += 2) {
    if (std::strcmp(argv[i], "--runs") == 0) {
      runs = std::atoi(argv[i + 1]);
    } else if (std::strcmp(argv[i], "--warmup") == 0) {
      warmup = std::atoi(argv[i + 1]);
    } else if (std::strcmp(argv[i], "--stdin") == 0) {
      ours.stdin_text = argv[i + 1];
    } else {
      break;
    }
  }
  if (i >= argc || std::strcmp(argv[i], "--") != 0 || i + 1 >= argc || runs <= 0) {
    std::fprintf(stderr,
                 "usage: %s [--runs N] [--warmup W] [--stdin TEXT] -- PROGRAM ARGS... "
                 "[--vs PROGRAM ARGS...]\n",
                 argv[0]);
    return 2;
  }
  bench::Child* filling = &ours;
  for (++i; i < argc; ++i) {
    if (std::strcmp(argv[i], "--vs") == 0) {
      filling = &base;
    } else {
      filling->argv.emplace_back(argv[i]);
    }
  }
  std::vector<bench::Child*> children{&ours};
  if (!base.argv.empty()) children.push_back(&base);

  for (int w = 0; w < warmup; ++w) {
    for (auto* c : children) {
      if (!bench::time_once(*c)) return 1;
    }
  }
  std::vector<std::vector<bench::Clock::duration>> samples(children.size());
  for (int r = 0; r < runs; ++r) {
    for (size_t k = 0; k < children.size(); ++k) {
      auto t = bench::time_once(*children[k]);
      if (!t) return 1;
      samples[k].push_back(*t);
    }
  }
  for (auto& s : samples) std::printf("%s\n", bench::format(bench::summarize(std::move(s))).c_str());
  return 0;
}
