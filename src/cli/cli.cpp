#include "cli/cli.h"

#include <cstdio>
#include <cstring>

namespace cli {

int main(int argc, char** argv) {
  if (argc == 2 && (std::strcmp(argv[1], "--version") == 0 || std::strcmp(argv[1], "-V") == 0)) {
    std::printf("vell %s\n", VELL_VERSION);
    return 0;
  }
  std::fprintf(stderr, "vell: the command line is not available in this build\n");
  return 1;
}

}  // namespace cli
