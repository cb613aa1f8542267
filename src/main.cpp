#include <cstdio>

#include "cli/cli.h"
#include "common/fatal.h"

int main(int argc, char** argv) {
  try {
    return cli::main(argc, argv);
  } catch (const common::FatalError& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
