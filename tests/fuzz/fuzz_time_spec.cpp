// The time-spec parser of `new-alarm`: any text gives a time or an error
// text, with no overflow anywhere (UBSan aborts on signed overflow).
#include <cstdint>
#include <string_view>

#include "common/time.h"
#include "fuzz_support.h"
#include "vell/new_alarm.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view spec(reinterpret_cast<const char*>(data), size);
  auto at = vell::new_alarm::parse_time_spec(spec);
  if (!at) fuzz::require(!at.error().empty(), "an empty error text");
  if (spec.starts_with('+')) {
    auto offset = vell::new_alarm::parse_relative_offset(spec.substr(1));
    // The time spec may still fail where the offset added to the clock overflows.
    int64_t sum = 0;
    int64_t now = common::time::now_epoch_secs_checked();
    bool fits = offset && !__builtin_add_overflow(*offset, now, &sum);
    if (at) fuzz::require(offset.has_value(), "a relative spec passed with a bad offset");
    if (fits && sum > INT64_MIN + 60 && sum < INT64_MAX - 60) {
      fuzz::require(at.has_value(), "a relative spec within range was refused");
    }
  } else {
    auto absolute = vell::new_alarm::parse_absolute_time(spec);
    fuzz::require(absolute.has_value() == at.has_value(), "absolute spec disagrees");
    if (absolute) fuzz::require(*absolute == *at, "absolute time differs");
  }
  vell::new_alarm::is_msys_mangled(spec);
  return 0;
}
