/*
 * Runs the command line and turns an escaping FatalError into one line on standard error and exit
 * status 1.
 */
#include <cstdio>

#include "cli/cli.h"
#include "common/console.h"
#include "common/fatal.h"

int main(int argc, char** argv) {
  try {
    return cli::main(argc, argv);
  } catch (const common::FatalError& e) {
    std::fprintf(stderr, "FATAL: %s\n", common::console::one_line(e.what()).c_str());
    return 1;
  }
}
