// The hook output line.

#include <cstdio>

#include "common/fd.h"
#include "common/hook_io.h"

namespace common::hook_io {

std::string hook_output_line(std::string_view event_name, std::string_view context) {
  json::Json inner = json::Json::object();
  inner["hookEventName"] = std::string(event_name);
  inner["additionalContext"] = std::string(context);
  json::Json outer = json::Json::object();
  outer["hookSpecificOutput"] = std::move(inner);
  return json::dump_compact(outer) + "\n";
}

std::expected<void, std::error_code> print_hook_output(std::string_view event_name,
                                                       std::string_view context) {
  std::string line = hook_output_line(event_name, context);
  bool written = std::fwrite(line.data(), 1, line.size(), stdout) == line.size();
  if (std::fflush(stdout) != 0 || !written) return std::unexpected(fd::last_error());
  return {};
}

}  // namespace common::hook_io
