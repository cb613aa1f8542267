#pragma once

// Shared by the /proc readers of common::proc only.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/proc.h"

namespace common::proc::detail {

// An id as /proc writes it (a process, a session, a user): in decimal, at
// most ten digits and within 32 bits.
inline std::optional<uint32_t> proc_id(std::string_view s) {
  return parse_pid(s, PidRange::Any, PidWidth::Kernel);
}

// The whole of a small /proc file; empty when it cannot be read.
std::string read_small(const std::string& name);

// The words of the line `key` (such as "Uid:", never the first line) of a
// /proc/PID/status text, pointing into it; empty when there is no such line.
std::vector<std::string_view> status_words(std::string_view status, std::string_view key);

// The state letter, parent id and start time, read after the last ")" of
// /proc/PID/stat (the command name in parentheses may itself hold ")" and
// blanks); the start time is the 20th field from the state on.
struct Stat {
  char state = '?';
  uint32_t parent = 0;
  std::optional<uint64_t> start;
};

// The stat of a process that exists, may be asked about and is no zombie.
std::optional<Stat> live_stat(uint32_t pid);

}  // namespace common::proc::detail
