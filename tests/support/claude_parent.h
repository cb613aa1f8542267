#pragma once

// Runs commands under a stand-in Claude Code process: a script named
// `claude` that runs its arguments as its own child, so that whatever it
// runs finds a `claude` ancestor, as hooks and shell commands do.

#include <filesystem>
#include <string>
#include <vector>

#include "support/run.h"

namespace testing_support {

class ClaudeParent {
 public:
  // Writes the script into `folder`.
  explicit ClaudeParent(const std::filesystem::path& folder);

  // `vell ARGS...` as a child of one stand-in `claude`.
  RunResult vell(const std::vector<std::string>& args, const RunOptions& options = {}) const;
  // A shell command (with $VELL naming the binary) under one `claude`, so
  // that every `vell` it starts shares the same Claude Code ancestor.
  RunResult shell(const std::string& script, const RunOptions& options = {}) const;

 private:
  std::filesystem::path script_;
};

}  // namespace testing_support
