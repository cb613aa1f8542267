// The machine name, for stamps and the tracked history records.

#include "common/env.h"
#include "common/git.h"

namespace common::git {

std::string hostname() {
  if (auto name = env::get_non_empty("COMPUTERNAME")) return *name;
  if (auto out = run_untimed("hostname", {})) {
    std::string name(trim_whitespace(env::utf8_lossy(*out)));
    if (!name.empty()) return name;
  }
  return "unknown";
}

}  // namespace common::git
