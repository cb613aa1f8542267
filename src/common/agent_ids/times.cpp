// The three time forms of the agent-id history.

#include <sys/stat.h>

#include "common/agent_ids.h"
#include "common/time.h"

namespace common::agent_ids {

// The stamp that bump records as an entry's last activity.
std::string current_iso_utc() { return time::now_iso_utc(); }

// Text that does not parse gives 0, the same as the epoch itself.
int64_t iso_to_epoch(std::string_view text) { return time::parse_rfc3339(text).value_or(0); }

std::string format_mtime_iso(const std::filesystem::path& file) {
  struct stat st{};
  // A failed stat or a time before 1970 gives the epoch's stamp.
  if (::stat(file.c_str(), &st) != 0 || st.st_mtim.tv_sec < 0) return time::format_iso_utc(0);
  return time::format_iso_utc(static_cast<int64_t>(st.st_mtim.tv_sec));
}

}  // namespace common::agent_ids
