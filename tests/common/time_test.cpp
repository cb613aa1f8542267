/*
 * Checks the texts made from times: a UTC stamp, local stamps and short ages. Local stamps depend
 * on TZ, which is state of the whole process, so those tests share a fixture that sets the zone
 * before a stamp is made and undoes it afterwards.
 */
#include <gtest/gtest.h>

#include <climits>
#include <ctime>
#include <regex>

#include "common/time.h"
#include "support/temp_dir.h"

namespace {

using testing_support::ScopedEnv;

TEST(Time, IsoUtcStamp) {
  auto s = common::time::now_iso_utc();
  EXPECT_EQ(s.size(), 20u);
  EXPECT_TRUE(std::regex_match(s, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"))) << s;
}

class Zone : public ::testing::Test {
 protected:
  // emplace ends the previous override before it makes the next one, so two never overlap. The
  // tzset call is needed because localtime_r need not read TZ again by itself.
  void set(const char* tz) {
    env_.emplace("TZ", tz);
    ::tzset();
  }
  // The override has to end first, or tzset would read the test's zone once more and leave it to
  // later tests.
  void TearDown() override {
    env_.reset();
    ::tzset();
  }
  std::optional<ScopedEnv> env_;
};

// In these TZ strings the number counts hours west of UTC, so "<PST>8" is UTC-8 and "<CET>-1" is
// UTC+1. Zones other than PST and PDT get the bare label PT.
TEST_F(Zone, LocalStampLabels) {
  // Fixed-offset zones make the label independent of today's date.
  const std::pair<const char*, const char*> rows[] = {
      {"UTC", " PT"}, {"<PST>8", " PST"}, {"<PDT>7", " PDT"}, {"<CET>-1", " PT"}};
  for (auto [tz, label] : rows) {
    set(tz);
    auto s = common::time::format_timestamp();
    EXPECT_TRUE(s.ends_with(label)) << tz << ": " << s;
    EXPECT_TRUE(std::regex_match(s, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d P[SD]?T)"))) << s;
  }
  set("America/Los_Angeles");
  // This zone has summer time, so the date of the run decides which label is right.
  auto s = common::time::format_timestamp();
  EXPECT_TRUE(s.ends_with(" PST") || s.ends_with(" PDT")) << s;
}

TEST_F(Zone, LocalOffsetStamp) {
  set("America/Los_Angeles");
  // The instant is midnight UTC on 1 January 2026, eight hours ahead of the local winter clock.
  EXPECT_EQ(common::time::format_local_offset(1767225600), "2025-12-31T16:00:00-08:00");
  // Midnight UTC on 1 July 2025: in summer the same zone is seven hours behind.
  EXPECT_EQ(common::time::format_local_offset(1751328000), "2025-06-30T17:00:00-07:00");
  set("UTC");
  EXPECT_EQ(common::time::format_local_offset(0), "1970-01-01T00:00:00+00:00");
  // Four-digit years, and an instant no date can show, as its seconds.
  EXPECT_EQ(common::time::format_local_offset(-62135596800), "0001-01-01T00:00:00+00:00");
  EXPECT_EQ(common::time::format_local_offset(-59011459200), "0100-01-01T00:00:00+00:00");
  EXPECT_EQ(common::time::format_local_offset(253402300799), "9999-12-31T23:59:59+00:00");
  // One second past the row above would need a five-digit year, so the count itself is shown.
  EXPECT_EQ(common::time::format_local_offset(253402300800), "@253402300800");
  EXPECT_EQ(common::time::format_local_offset(INT64_MAX), "@" + std::to_string(INT64_MAX));
  EXPECT_EQ(common::time::format_local_offset(INT64_MIN), "@" + std::to_string(INT64_MIN));
}

// Ages are cut down, not rounded, with a month of 30 days and a year of 365. That is why 31535999
// seconds gives "12mo ago": twelve such months end at day 360, before the year is full.
TEST(Time, RelativeAgesAtEveryBoundary) {
  const std::pair<int64_t, const char*> rows[] = {
      {0, "0s ago"},        {30, "30s ago"},      {59, "59s ago"},       {60, "1m ago"},
      {300, "5m ago"},      {3599, "59m ago"},    {3600, "1h ago"},      {10800, "3h ago"},
      {86399, "23h ago"},   {86400, "1d ago"},    {172800, "2d ago"},    {604799, "6d ago"},
      {604800, "1w ago"},   {1209600, "2w ago"},  {2591999, "4w ago"},   {2592000, "1mo ago"},
      {5184000, "2mo ago"}, {31535999, "12mo ago"}, {31536000, "1y ago"}, {63072000, "2y ago"}};
  for (auto [age, text] : rows) EXPECT_EQ(common::time::relative_time(0, age), text) << age;
  // The first argument is the past instant. One that lies after the second counts as age zero.
  EXPECT_EQ(common::time::relative_time(2000, 1000), "0s ago");
  // The true difference does not fit 64 bits, so the age is held at LLONG_MAX instead of
  // overflowing.
  EXPECT_EQ(common::time::relative_time(LLONG_MIN, LLONG_MAX),
            std::to_string(LLONG_MAX / 31536000) + "y ago");
}

}  // namespace
