// The alarm store reader: any file reads as a list (a damaged one as the
// empty list), and the list written back reads as the same list.
#include <cstdint>
#include <fstream>
#include <string>

#include "fuzz_support.h"
#include "vell/new_alarm.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto& home = fuzz::private_home();
  auto store = home / "fuzz-store.json";
  {
    std::ofstream out(store, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!out) fuzz::fail("cannot write the store");
  }
  auto loaded = vell::new_alarm::load_with_mtime(store);
  fuzz::require(loaded.mtime.has_value(), "an existing store has no modification time");

  auto again = home / "fuzz-again.json";
  fuzz::require(vell::new_alarm::write_back(again, loaded.entries).has_value(),
                "cannot write the store back");
  auto reread = vell::new_alarm::load_with_mtime(again);
  fuzz::require(reread.entries == loaded.entries, "alarms change on a write and read");
  fuzz::require(vell::new_alarm::render_store(loaded.entries) ==
                    vell::new_alarm::render_store(reread.entries),
                "the store text is not stable");
  if (loaded.entries.empty()) {
    fuzz::require(vell::new_alarm::render_store(loaded.entries) == "[]", "an empty store is not []");
  }
  return 0;
}
