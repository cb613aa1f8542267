// The psyche status record, HOME/status/SELF.json.

#include <gtest/gtest.h>

#include <filesystem>

#include "common/vellary/home.h"
#include "live/context.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using live::context::PsycheStatus;
using testing_support::FreshHome;

class PsycheStatusRecord : public ::testing::Test {
 protected:
  FreshHome home;
};

TEST_F(PsycheStatusRecord, LivesUnderTheSelfIdAndIsReplacedWhole) {
  PsycheStatus first{1, "a-psyche-g1", "2026-05-20T08:00:00-07:00"};
  PsycheStatus second{2, "a-psyche-g2", "2026-05-21T08:00:00-07:00"};
  live::context::write_psyche_status("a", first);
  live::context::write_psyche_status("a", second);
  EXPECT_EQ(live::context::read_psyche_status("a"), second);
  // The key is the bare id "a". The session name inside the record, and its "a-psyche" part, find
  // nothing.
  EXPECT_EQ(live::context::read_psyche_status("a-psyche"), std::nullopt);
  EXPECT_EQ(live::context::read_psyche_status("nobody"), std::nullopt);
  fs::path file = common::vellary::status_dir() / "a.json";
  // Compared byte for byte, so key order, the two-space indent and the absence of a final line
  // feed are all fixed.
  EXPECT_EQ(testing_support::read_file(file),
            "{\n  \"generation\": 2,\n  \"session_name\": \"a-psyche-g2\",\n"
            "  \"last_started\": \"2026-05-21T08:00:00-07:00\"\n}");
  // Replaced by a rename: nothing but the record is left in the folder.
  size_t entries = 0;
  // Counts the entries other than a.json, so a temporary file left behind would make this 1.
  for (const auto& e : fs::directory_iterator(file.parent_path())) entries += e.path() != file;
  EXPECT_EQ(entries, 0u);
}

TEST_F(PsycheStatusRecord, ReaderTable) {
  // Keys the reader does not know are allowed, but all three known ones must be there with the
  // right type. The generation must fit 32 unsigned bits: 4294967296 is 2^32, one more than the
  // largest value. A key given twice and text after the object are refused, not resolved in favour
  // of one reading.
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

TEST_F(PsycheStatusRecord, WriteFailureIsSilent) {
  // A file cannot be renamed over a folder, so the write has to fail.
  fs::create_directories(common::vellary::status_dir() / "c.json");  // a folder in its place
  live::context::write_psyche_status("c", {1, "n", "t"});
  // The writer reports nothing, so the test asks that no exception escapes and that the reader
  // finds no record.
  EXPECT_EQ(live::context::read_psyche_status("c"), std::nullopt);
}

}  // namespace
