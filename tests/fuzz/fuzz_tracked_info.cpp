// The tracked agent record reader, with the same round-trip property as the
// perch record.
#include <cstdint>
#include <string_view>

#include "common/types.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto record = common::types::parse_tracked_agent_info(text);
  if (!record) return 0;
  auto again = common::types::parse_tracked_agent_info(common::types::to_text(*record));
  fuzz::require(again.has_value(), "a written TrackedAgentInfo does not read back");
  fuzz::require(*again == *record, "TrackedAgentInfo changes on a write and read");
  return 0;
}
