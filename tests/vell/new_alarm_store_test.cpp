#include <gtest/gtest.h>

#include "common/time.h"
#include "support/child.h"
#include "support/temp_dir.h"
#include "vell/new_alarm.h"

namespace new_alarm_store_test {

using namespace vell::new_alarm;
using testing_support::read_file;
using testing_support::ScopedEnv;
using testing_support::FreshHome;
using testing_support::TempDir;
using testing_support::write_file;

TEST(AlarmStore, EmptyListIsBrackets) {
  TempDir dir;
  ASSERT_TRUE(write_back(dir / "a.json", {}).has_value());
  EXPECT_EQ(read_file(dir / "a.json"), "[]");
  EXPECT_FALSE(std::filesystem::exists(dir / "a.json.tmp"));
}

TEST(AlarmStore, RoundTripAndFormat) {
  TempDir dir;
  std::vector<AlarmEntry> entries{{1700000000, "first"}, {1700000100, "second \"q\"\n"}};
  ASSERT_TRUE(write_back(dir / "a.json", entries).has_value());
  EXPECT_EQ(read_file(dir / "a.json"),
            "[\n  {\n    \"epoch\": 1700000000,\n    \"message\": \"first\"\n  },\n  {\n    "
            "\"epoch\": 1700000100,\n    \"message\": \"second \\\"q\\\"\\n\"\n  }\n]");
  auto loaded = load_with_mtime(dir / "a.json");
  EXPECT_EQ(loaded.entries, entries);
  EXPECT_TRUE(loaded.mtime);
}

TEST(AlarmStore, LenientLoading) {
  TempDir dir;
  auto missing = load_with_mtime(dir / "none.json");
  EXPECT_TRUE(missing.entries.empty());
  EXPECT_FALSE(missing.mtime);
  struct Case {
    std::string text;
    std::vector<AlarmEntry> entries;
  };
  const Case cases[] = {
      {"not json", {}},
      {"{\"epoch\":1,\"message\":\"x\"}", {}},
      {"[{\"epoch\":-5,\"message\":\"neg\",\"extra\":true},{\"epoch\":1.5,\"message\":\"f\"},"
       "{\"epoch\":\"1\",\"message\":\"s\"},{\"message\":\"no epoch\"},{\"epoch\":2},"
       "{\"epoch\":9223372036854775808,\"message\":\"big\"},"
       "{\"epoch\":9223372036854775807,\"message\":\"max\"},7]",
       {{-5, "neg"}, {INT64_MAX, "max"}}},
  };
  for (const auto& c : cases) {
    write_file(dir / "s.json", c.text);
    auto loaded = load_with_mtime(dir / "s.json");
    EXPECT_EQ(loaded.entries, c.entries) << c.text;
    EXPECT_TRUE(loaded.mtime);
  }
}

TEST(AlarmStore, NextPulseEpoch) {
  int64_t now = common::time::now_epoch_secs_checked();
  EXPECT_EQ(next_pulse_epoch({{now - 10, "past"}, {now + 500, "soon"}, {now + 900, "later"}}),
            now + 500);
  EXPECT_EQ(next_pulse_epoch({{now - 10, "a"}, {now - 1, "b"}}), std::nullopt);
  EXPECT_EQ(next_pulse_epoch({}), std::nullopt);
}

// Processes adding at once never lose each other's entries.
TEST(AlarmStore, ConcurrentAddsAllSurvive) {
  FreshHome dir;
  auto store = store_path("bob");
  constexpr int PROCS = 4, EACH = 25;
  std::vector<testing_support::Child> kids;
  for (int p = 0; p < PROCS; ++p) {
    kids.push_back(testing_support::Child::fork([&, p] {
      for (int i = 0; i < EACH; ++i) {
        if (!add_alarm(store, {p * 1000 + i, "m"})) return 1;
      }
      return 0;
    }));
  }
  for (auto& k : kids) {
    EXPECT_EQ(k.wait_status(), 0);
  }
  EXPECT_EQ(load_with_mtime(store).entries.size(), static_cast<size_t>(PROCS * EACH));
}

}  // namespace new_alarm_store_test
