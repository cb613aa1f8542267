// Process ids read from text.

#include <climits>

#include "common/proc.h"
#include "common/text.h"

namespace common::proc {

std::optional<uint32_t> parse_pid(std::string_view text, PidRange range, PidWidth width) {
  // Ten digits hold every 32-bit id; more is padding.
  if (width == PidWidth::Kernel && text.size() > 10) return std::nullopt;
  auto value = text::parse_u64(text);
  if (!value) return std::nullopt;
  bool signalable = range == PidRange::Signalable;
  uint64_t least = signalable ? 2 : 0;
  uint64_t most = signalable ? uint64_t{INT_MAX} : uint64_t{UINT32_MAX};
  if (*value < least || *value > most) return std::nullopt;
  return static_cast<uint32_t>(*value);
}

}  // namespace common::proc
