// What the session-start hook reads from outside: the environment file and
// the user's settings. Any value a line can carry reads back unchanged, and a
// settings update is settled after one write.
#include <cstdint>
#include <string>
#include <string_view>

#include "common/hook_io.h"
#include "fuzz_support.h"
#include "live/session_start.h"

namespace pss = live::session_start;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)pss::parse_vell_from_env_file(text);
  auto input = common::hook_io::parse_input_object(text);
  (void)pss::parse_auto_pick_source_input(input);
  (void)pss::input_session_id(input);

  if (auto line = pss::env_line("VELL", text)) {
    auto back = pss::parse_vell_from_env_file("export LIVE=\"x\"\n" + *line);
    fuzz::require(back && *back == text, "an env-file value did not read back");
  }

  auto settings = common::json::parse_strict(text);
  if (settings) {
    auto updated = pss::compute_settings_update(*settings, "/v/vell", "/v/vell live");
    if (updated) {
      fuzz::require(!pss::compute_settings_update(*updated, "/v/vell", "/v/vell live"),
                    "an updated settings file still drifts");
      fuzz::require(updated->size() >= settings->size(), "a settings member was lost");
    }
  }
  return 0;
}
