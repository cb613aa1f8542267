#include <gtest/gtest.h>

#include "common/spool.h"
#include "common/time.h"
#include "common/vellary/home.h"
#include "support/temp_dir.h"
#include "vell/new_alarm.h"

namespace new_alarm_fire_test {

using namespace vell::new_alarm;
using testing_support::read_file;
using testing_support::FreshHome;
using testing_support::ScopedEnv;
using testing_support::write_file;

class AlarmFire : public testing::Test {
 protected:
  AlarmFire() : tz_("TZ", "America/Los_Angeles") {
    ::tzset();
  }
  ~AlarmFire() override { ::tzset(); }
  std::vector<common::spool::SpoolRow> rows(const std::string& id) {
    auto r = common::spool::peek_all(id, common::vellary::vellary_dir());
    return r ? *r : std::vector<common::spool::SpoolRow>{};
  }
  FreshHome home_;
  ScopedEnv tz_;
};

TEST_F(AlarmFire, PulseText) {
  EXPECT_EQ(timed_pulse_text(1778688000, 1778688005, "stand up"),
            "TIMED PULSE (target=2026-05-13T09:00:00-07:00; fired=2026-05-13T09:00:05-07:00): "
            "stand up");
}

TEST_F(AlarmFire, FireExpiredInline) {
  int64_t now = common::time::now_epoch_secs_checked();
  auto result = fire_expired_inline({{now - 60, "past"}, {now + 3600, "future"}}, "bob");
  EXPECT_EQ(result.fired, 1u);
  EXPECT_EQ(result.remaining, (std::vector<AlarmEntry>{{now + 3600, "future"}}));
  auto spooled = rows("bob");
  ASSERT_EQ(spooled.size(), 1u);
  EXPECT_EQ(spooled[0].from_id, "bob");
  EXPECT_TRUE(spooled[0].body.starts_with("TIMED PULSE (target=")) << spooled[0].body;
  EXPECT_TRUE(spooled[0].body.ends_with("): past"));
}

TEST_F(AlarmFire, DrainWithEmptyCacheTouchesNothing) {
  std::vector<AlarmEntry> cache;
  drain_due_into_cache(cache, "bob", store_path("bob"));
  EXPECT_TRUE(cache.empty());
  EXPECT_FALSE(std::filesystem::exists(store_path("bob")));
}

TEST_F(AlarmFire, DrainFiresDueAndKeepsTheRest) {
  int64_t now = common::time::now_epoch_secs_checked();
  auto store = store_path("bob");
  std::vector<AlarmEntry> cache{{now - 5, "fire-me"}, {now + 7200, "stay"}};
  ASSERT_TRUE(write_back(store, cache).has_value());
  drain_due_into_cache(cache, "bob", store);
  EXPECT_EQ(cache, (std::vector<AlarmEntry>{{now + 7200, "stay"}}));
  auto text = read_file(store);
  EXPECT_NE(text.find("stay"), std::string::npos);
  EXPECT_EQ(text.find("fire-me"), std::string::npos);
  auto spooled = rows("bob");
  ASSERT_EQ(spooled.size(), 1u);
  EXPECT_EQ(spooled[0].from_id, "bob");
  EXPECT_TRUE(spooled[0].body.starts_with("TIMED PULSE (target="));
}

TEST_F(AlarmFire, DrainKeepsAnAlarmAddedSinceTheCacheWasLoaded) {
  int64_t now = common::time::now_epoch_secs_checked();
  auto store = store_path("bob");
  std::vector<AlarmEntry> cache{{now - 5, "due"}};
  ASSERT_TRUE(write_back(store, cache).has_value());
  ASSERT_TRUE(add_alarm(store, {now + 999, "added later"}));
  drain_due_into_cache(cache, "bob", store);
  EXPECT_EQ(cache, (std::vector<AlarmEntry>{{now + 999, "added later"}}));
  EXPECT_EQ(load_with_mtime(store).entries, cache);
}

// A store that cannot be made fails the pulse, told once, and raises
// nothing: the alarm stays for a later pass.
TEST_F(AlarmFire, AStoreThatCannotBeMadeFailsThePulseWithoutRaising) {
  testing_support::write_file(home_ / "file", "");
  ScopedEnv broken("ZEK_HOME", (home_ / "file" / "home").c_str());
  int64_t now = common::time::now_epoch_secs_checked();
  testing::internal::CaptureStderr();
  auto result = fire_expired_inline({{now - 5, "kept"}}, "p");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[FIRE-PANIC] p: the spool write was aborted\n");
  EXPECT_EQ(result.fired, 0u);
  EXPECT_EQ(result.remaining.size(), 1u);
}

TEST_F(AlarmFire, FailedSpoolInsertKeepsTheAlarm) {
  int64_t now = common::time::now_epoch_secs_checked();
  // A file where the perch folder should be: the spool cannot be opened.
  write_file(common::vellary::vellary_dir() / "ghost", "not a folder");
  auto store = store_path("ghost");
  std::vector<AlarmEntry> cache{{now - 5, "retry me"}, {now - 1, "me too"}};
  ASSERT_TRUE(write_back(store, cache).has_value());
  testing::internal::CaptureStderr();
  drain_due_into_cache(cache, "ghost", store);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[FIRE-ERROR] spool write failed for ghost: "), std::string::npos) << err;
  EXPECT_EQ(load_with_mtime(store).entries.size(), 2u);
  EXPECT_EQ(cache.size(), 2u);
  // Once the spool works again the next pass fires them.
  std::filesystem::remove(common::vellary::vellary_dir() / "ghost");
  drain_due_into_cache(cache, "ghost", store);
  EXPECT_TRUE(cache.empty());
  EXPECT_EQ(read_file(store), "[]");
  EXPECT_EQ(rows("ghost").size(), 2u);
}

TEST_F(AlarmFire, TracingLines) {
  ScopedEnv trace("ZEK_TRACE", "1");
  int64_t now = common::time::now_epoch_secs_checked();
  std::vector<AlarmEntry> empty;
  testing::internal::CaptureStderr();
  drain_due_into_cache(empty, "bob", store_path("bob"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[DRAIN-DEBUG] called with 0 entries\n[DRAIN-DEBUG] cache empty, returning early\n");
  std::vector<AlarmEntry> cache{{now - 1, "x"}};
  ASSERT_TRUE(write_back(store_path("bob"), cache).has_value());
  testing::internal::CaptureStderr();
  drain_due_into_cache(cache, "bob", store_path("bob"));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[FIRE] epoch=" + std::to_string(now - 1) + " target="), std::string::npos);
  EXPECT_NE(err.find("[FIRE] spooled to bob\n"), std::string::npos);
  EXPECT_NE(err.find("[DRAIN-DEBUG] fired=1, remaining=0\n"), std::string::npos) << err;
}

}  // namespace new_alarm_fire_test
