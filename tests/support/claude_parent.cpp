/*
 * Both runners put the script's path in front of the command, and the script passes its child's
 * exit status on, so a RunResult reads as if the command had been started directly.
 */
#include "support/claude_parent.h"

#include <sys/stat.h>

#include "support/temp_dir.h"

namespace testing_support {

ClaudeParent::ClaudeParent(const std::filesystem::path& folder) : script_(folder / "claude") {
  // Not `exec`: the command must run below a process named claude.
  write_file(script_, "#!/bin/sh\n\"$@\"\nexit $?\n");
  ::chmod(script_.c_str(), 0755);
}

RunResult ClaudeParent::vell(const std::vector<std::string>& args,
                             const RunOptions& options) const {
  std::vector<std::string> argv{script_.string(), vell_binary()};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv, options);
}

RunResult ClaudeParent::shell(const std::string& script, const RunOptions& options) const {
  RunOptions o = options;
  // Set on a copy: the caller's options stay as they were.
  o.env["VELL"] = vell_binary();
  return run({script_.string(), "/bin/sh", "-c", script}, o);
}

}  // namespace testing_support
