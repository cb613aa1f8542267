#include "cli/dispatch.h"

#include <cstdio>
#include <string>

namespace cli {

int dispatch(const Cli& cli) {
  return std::visit([](const auto& command) { return dispatch_command(command); }, *cli.command);
}

int dispatch_command(const commands::Live& live) {
  return std::visit([](const auto& command) { return dispatch_command(command); }, live.command);
}

int report_not_available(std::string_view command_path) {
  std::string line = "vell " + std::string(command_path) + ": not available in this build\n";
  std::fputs(line.c_str(), stderr);
  return 1;
}

}  // namespace cli
