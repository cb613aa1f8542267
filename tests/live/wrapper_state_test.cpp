// The wrapper's hand-over record.

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "common/vellary/paths.h"
#include "live/wrapper_state.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace ws = live::wrapper_state;
using testing_support::FreshHome;

class WrapperRecords : public ::testing::Test {
 protected:
  // googletest constructs the fixture anew for each test, so this member is set up before a test
  // body runs and torn down after it.
  FreshHome home;
};

// The three values differ and none is a default, so a dropped or swapped field breaks the
// comparisons below.
const ws::WrapperHandoffState HANDOFF_RECORD{"12345678-1234-1234-1234-123456789012", 7, 1765000000};

TEST_F(WrapperRecords, HandoverRecordIsPrettyAndRoundTrips) {
  ASSERT_TRUE(ws::write_wrapper_state("a-psyche", HANDOFF_RECORD).has_value());
  fs::path file = ws::wrapper_state_path("a-psyche");
  EXPECT_EQ(file, common::vellary::perch_dir("a-psyche") / "wrapper-state.json");
  // Compared byte for byte: key order, two-space indent and the lack of a final newline all count,
  // so a layout change fails here even if the record still parses.
  EXPECT_EQ(testing_support::read_file(file),
            "{\n  \"session_uuid\": \"12345678-1234-1234-1234-123456789012\",\n  \"gen\": 7,\n"
            "  \"last_fresh_launch_epoch\": 1765000000\n}");
  EXPECT_FALSE(fs::exists(file.string() + ".tmp"));
  EXPECT_EQ(ws::read_wrapper_state("a-psyche"), HANDOFF_RECORD);
  EXPECT_EQ(ws::read_wrapper_state("a-psyche"), HANDOFF_RECORD);  // reading keeps it
  // Has to follow the plain reads, since it removes the file; the second call then shows that an
  // absent record gives nullopt.
  EXPECT_EQ(ws::load_and_delete(file), HANDOFF_RECORD);
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(ws::load_and_delete(file), std::nullopt);
  EXPECT_EQ(ws::read_wrapper_state("never-psyche"), std::nullopt);
}

TEST_F(WrapperRecords, HandoverRecordReaderIsStrictAboutTheThreeKeys) {
  // Unknown keys and any key order pass, but a missing key, a wrong type or trailing text does
  // not. `gen` must fit 32 unsigned bits: 4294967295 passes, 4294967296 and -1 fail. The epoch is
  // a signed 64-bit integer: -5 passes, while 2^63 (9223372036854775808) is one too large.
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
  // Both reads return nullopt here, so only the file's presence afterwards tells them apart; the
  // keeping read must go first.
  EXPECT_EQ(ws::read_wrapper_state("b-psyche"), std::nullopt);
  EXPECT_TRUE(fs::exists(file));
  EXPECT_EQ(ws::load_and_delete(file), std::nullopt);
  EXPECT_FALSE(fs::exists(file));
}

}  // namespace
