#include "cli/dispatch.h"

#include <cstdio>
#include <string>
#include <type_traits>

namespace cli {
namespace {

template <class Record>
constexpr bool in_live_group() {
  return []<class... R>(std::variant<R...>*) {
    return (std::is_same_v<Record, R> || ...);
  }(static_cast<LiveVariant*>(nullptr));
}

template <class Record>
std::string path_of(const Record&) {
  std::string name(RecordInfo<Record>::name);
  return in_live_group<Record>() ? "live " + name : name;
}

// The fallback: chosen only where no overload of dispatch.h matches exactly.
template <class Record>
int dispatch_command(const Record& record) {
  return report_not_available(path_of(record));
}

}  // namespace

std::string command_path(const Cli& cli) {
  return std::visit(
      [](const auto& command) -> std::string {
        if constexpr (std::is_same_v<std::decay_t<decltype(command)>, commands::Live>) {
          return std::visit([](const auto& sub) { return path_of(sub); }, command.command);
        } else {
          return path_of(command);
        }
      },
      *cli.command);
}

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
