#pragma once

// `vell setup` and `vell poll`: the commands, their options and their exit
// statuses. The running poll's parts each have a header in `vell/poll/`;
// what a psyche's wrapper and its inner poll tell each other is in
// `vell/poll/wrapper_contract.h`.

#include <cstdint>
#include <optional>
#include <string>

namespace vell::poll {

struct SetupOptions {
  std::string id;
  std::string mode = "listen";
  bool operator==(const SetupOptions&) const = default;
};

struct PollOptions {
  std::string id;
  std::string mode = "listen";
  bool setup = false;
  bool live = false;
  bool psyche = false;
  uint64_t timeout = 500;
  std::optional<std::string> session_id;
  std::optional<uint64_t> pulse_interval;
  bool once = false;
  // Print for Claude Code's Monitor, as a Self's stream listener does.
  bool monitor = false;
  bool operator==(const PollOptions&) const = default;
};

// Both return the process exit status; a `--psyche` poll that failed while
// the store takes no writes returns STORE_TAKES_NO_WRITES_EXIT_CODE
// (`vell/poll/wrapper_contract.h`) in place of 1.
int run_setup(const SetupOptions& options);
int run_poll(const PollOptions& options);

}  // namespace vell::poll
