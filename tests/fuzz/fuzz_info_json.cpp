// The perch record reader: any bytes give a record or an error, and a record
// that was read writes back to text that reads as the same record.
#include <cstdint>
#include <string_view>

#include "common/types.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto record = common::types::parse_info_json(text);
  if (!record) return 0;
  auto again = common::types::parse_info_json(common::types::to_text(*record));
  fuzz::require(again.has_value(), "a written InfoJson does not read back");
  fuzz::require(*again == *record, "InfoJson changes on a write and read");
  return 0;
}
