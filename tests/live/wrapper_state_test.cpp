// The wrapper's records: the hand-over record, the psyche status record and
// the test-only overrides.

#include <gtest/gtest.h>

#include <filesystem>

#include "common/vellary.h"
#include "live/context.h"
#include "common/test_overrides.h"
#include "live/wrapper_state.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace ws = live::wrapper_state;
using live::context::PsycheStatus;
using testing_support::FreshHome;
using testing_support::ScopedEnv;

class WrapperRecords : public ::testing::Test {
 protected:
  FreshHome home;
};

const ws::WrapperHandoffState HANDOFF_RECORD{"12345678-1234-1234-1234-123456789012", 7, 1765000000};

TEST_F(WrapperRecords, HandoverRecordIsPrettyAndRoundTrips) {
  ASSERT_TRUE(ws::write_wrapper_state("a-psyche", HANDOFF_RECORD).has_value());
  fs::path file = ws::wrapper_state_path("a-psyche");
  EXPECT_EQ(file, common::vellary::perch_dir("a-psyche") / "wrapper-state.json");
  EXPECT_EQ(testing_support::read_file(file),
            "{\n  \"session_uuid\": \"12345678-1234-1234-1234-123456789012\",\n  \"gen\": 7,\n"
            "  \"last_fresh_launch_epoch\": 1765000000\n}");
  EXPECT_FALSE(fs::exists(file.string() + ".tmp"));
  EXPECT_EQ(ws::read_wrapper_state("a-psyche"), HANDOFF_RECORD);
  EXPECT_EQ(ws::read_wrapper_state("a-psyche"), HANDOFF_RECORD);  // reading keeps it
  EXPECT_EQ(ws::load_and_delete(file), HANDOFF_RECORD);
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(ws::load_and_delete(file), std::nullopt);
  EXPECT_EQ(ws::read_wrapper_state("never-psyche"), std::nullopt);
}

TEST_F(WrapperRecords, HandoverRecordReaderIsStrictAboutTheThreeKeys) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {R"({"gen":1,"extra":true,"last_fresh_launch_epoch":-5,"session_uuid":"u"})", true},
      {R"({"session_uuid":"u","gen":1})", false},
      {R"({"session_uuid":"u","gen":-1,"last_fresh_launch_epoch":0})", false},
      {R"({"session_uuid":"u","gen":4294967296,"last_fresh_launch_epoch":0})", false},
      {R"({"session_uuid":"u","gen":4294967295,"last_fresh_launch_epoch":0})", true},
      {R"({"session_uuid":7,"gen":1,"last_fresh_launch_epoch":0})", false},
      {R"({"session_uuid":"u","gen":1,"last_fresh_launch_epoch":1.5})", false},
      {R"({"session_uuid":"u","gen":1,"last_fresh_launch_epoch":9223372036854775808})", false},
      {R"({"session_uuid":"u","gen":1,"last_fresh_launch_epoch":0} x)", false},
      {"not json", false},
  };
  for (const auto& [text, valid] : cases) {
    EXPECT_EQ(ws::parse(text).has_value(), valid) << text;
  }
  // A malformed record is removed by the consuming read, kept by the other.
  fs::path file = ws::wrapper_state_path("b-psyche");
  testing_support::write_file(file, "not json");
  EXPECT_EQ(ws::read_wrapper_state("b-psyche"), std::nullopt);
  EXPECT_TRUE(fs::exists(file));
  EXPECT_EQ(ws::load_and_delete(file), std::nullopt);
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(WrapperRecords, PsycheStatusLivesUnderTheSelfIdAndIsReplacedWhole) {
  PsycheStatus first{1, "a-psyche-g1", "2026-05-20T08:00:00-07:00"};
  PsycheStatus second{2, "a-psyche-g2", "2026-05-21T08:00:00-07:00"};
  live::context::write_psyche_status("a", first);
  live::context::write_psyche_status("a", second);
  EXPECT_EQ(live::context::read_psyche_status("a"), second);
  EXPECT_EQ(live::context::read_psyche_status("a-psyche"), std::nullopt);
  EXPECT_EQ(live::context::read_psyche_status("nobody"), std::nullopt);
  fs::path file = common::vellary::status_dir() / "a.json";
  EXPECT_EQ(testing_support::read_file(file),
            "{\n  \"generation\": 2,\n  \"session_name\": \"a-psyche-g2\",\n"
            "  \"last_started\": \"2026-05-21T08:00:00-07:00\"\n}");
  // Replaced by a rename: nothing but the record is left in the folder.
  size_t entries = 0;
  for (const auto& e : fs::directory_iterator(file.parent_path())) entries += e.path() != file;
  EXPECT_EQ(entries, 0u);
}

TEST_F(WrapperRecords, PsycheStatusReaderTable) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {R"({"generation":3,"session_name":"s","last_started":"t","more":[1]})", true},
      {R"({"generation":3,"session_name":"s"})", false},
      {R"({"generation":"3","session_name":"s","last_started":"t"})", false},
      {R"({"generation":-1,"session_name":"s","last_started":"t"})", false},
      {R"({"generation":4294967296,"session_name":"s","last_started":"t"})", false},
      {R"({"generation":3,"generation":4,"session_name":"s","last_started":"t"})", false},
      {R"({"generation":3,"session_name":"s","last_started":"t"} trailing)", false},
  };
  for (const auto& [text, valid] : cases) {
    EXPECT_EQ(live::context::parse_psyche_status(text).has_value(), valid) << text;
  }
}

TEST_F(WrapperRecords, PsycheStatusWriteFailureIsSilent) {
  fs::create_directories(common::vellary::status_dir() / "c.json");  // a folder in its place
  live::context::write_psyche_status("c", {1, "n", "t"});
  EXPECT_EQ(live::context::read_psyche_status("c"), std::nullopt);
}

TEST(TestOverrides, OnlyPositiveIntegersReplaceTheFigure) {
  const std::vector<std::pair<const char*, uint64_t>> cases = {
      {nullptr, 900}, {"", 900},   {"0", 900},  {"-5", 900}, {"+5", 900},
      {"5s", 900},    {" 5", 900}, {"abc", 900}, {"5", 5},   {"86400", 86400},
  };
  for (const auto& [value, expected] : cases) {
    ScopedEnv env("VELL_TEST_ECHO_WINDOW_SECS", value);
    EXPECT_EQ(common::test_overrides::echo_window_secs(), expected) << (value ? value : "unset");
  }
  ScopedEnv fresh("VELL_TEST_FRESH_SESSION_SECS", nullptr);
  EXPECT_EQ(common::test_overrides::fresh_session_secs(), 86400u);
  // The git factor has a ceiling, so that no value makes a limit overflow.
  for (const auto& [value, expected] : std::vector<std::pair<const char*, uint64_t>>{
           {nullptr, 1}, {"0", 1}, {"16", 16}, {"100", 100}, {"18446744073709551615", 100}}) {
    ScopedEnv factor("VELL_TEST_GIT_TIME_FACTOR", value);
    EXPECT_EQ(common::test_overrides::git_time_factor(), expected) << (value ? value : "unset");
  }
}

}  // namespace
