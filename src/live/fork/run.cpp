// `live fork`: the copy, then the start of the new agent in this process.

#include <cstdio>

#include "common/console.h"
#include "live/fork.h"
#include "live/start.h"

namespace live::fork {

int run_fork(const ForkOptions& options) {
  if (auto copied = fork_files_only(options.src, options.new_id); !copied) {
    std::fprintf(stderr, "%s\n", common::console::one_line(copied.error()).c_str());
    return 1;
  }
  std::printf("Forked %s into %s\n", options.src.c_str(), options.new_id.c_str());
  std::fflush(stdout);
  auto started = start::start_live_agent(options.new_id, options.period);
  if (!started) {
    std::fprintf(stderr, "%s\n", common::console::one_line(started.error()).c_str());
    return 1;
  }
  for (const auto& line : *started) std::printf("%s\n", line.c_str());
  return 0;
}

}  // namespace live::fork
