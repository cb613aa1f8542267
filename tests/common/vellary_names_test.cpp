/*
 * Fixes the naming rules that tie a psyche to its Self, the list of marker files and the place of
 * the .more-done file. Ids are handled as plain text: one function appends "-psyche", another
 * takes it off, and neither checks whether the result is a valid perch id.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/id_validate.h"
#include "common/vellary/names.h"
#include "common/vellary/paths.h"
#include "support/temp_dir.h"

namespace vellary_names_test {

using namespace common::vellary;

// What is a psyche's id, and whose.
TEST(VellaryNames, PsycheIdsAndTheirSelves) {
  struct Row {
    const char* id;
    bool psyche;
    // nullopt means that no Self can be named, which is also so for the bare suffix although it
    // passes as a psyche id.
    std::optional<std::string> self;
  };
  // The suffix must match exactly and stand at the end. Only one is taken off, so
  // "a-psyche-psyche" belongs to "a-psyche".
  const Row rows[] = {
      {"a-psyche", true, "a"},
      {"me-psyche", true, "me"},
      {"a-psyche-psyche", true, "a-psyche"},
      {"--psyche", true, "-"},
      // The bare suffix ends in it but names no Self.
      {"-psyche", true, std::nullopt},
      {"a", false, std::nullopt},
      {"", false, std::nullopt},
      {"psyche", false, std::nullopt},
      {"a_psyche", false, std::nullopt},
      {"a-psyche-g2", false, std::nullopt},
      {"a-Psyche", false, std::nullopt},
      {"a-psych", false, std::nullopt},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(is_psyche_id(row.id), row.psyche) << row.id;
    EXPECT_EQ(self_id_of(row.id), row.self) << row.id;
    // Where a Self exists, appending the suffix must lead back to the same id.
    if (row.self) {
      EXPECT_EQ(psyche_id_of(*row.self), row.id);
    }
  }
}

TEST(VellaryNames, PsycheIdOfAppendsTheSuffix) {
  EXPECT_EQ(psyche_id_of("a"), "a-psyche");
  EXPECT_EQ(psyche_id_of(""), "-psyche");
  EXPECT_EQ(psyche_id_of("a-psyche"), "a-psyche-psyche");
}

// Nothing shortens a long Self id: past 57 bytes its psyche id is no valid
// perch id, which the callers refuse.
TEST(VellaryNames, LongSelfIdGivesAnOverlongPsycheId) {
  // The suffix is 7 bytes: 57 + 7 = 64 is still valid, while 58 + 7 = 65 is not.
  std::string longest(57, 'x');
  EXPECT_EQ(psyche_id_of(longest).size(), 64u);
  EXPECT_TRUE(common::id_validate::validate_id(psyche_id_of(longest)));
  std::string over(58, 'x');
  EXPECT_FALSE(common::id_validate::validate_id(psyche_id_of(over)));
  std::string max(common::id_validate::MAX_ID_LEN, 'x');
  EXPECT_EQ(psyche_id_of(max).size(), 71u);
  // Taking the suffix off works at 71 bytes too, as length plays no part in it.
  EXPECT_EQ(self_id_of(psyche_id_of(max)), max);
}

// The sequence is compared, not just the contents, so reordering the list breaks this test.
TEST(VellaryNames, PerchMarkerFilesInRemovalOrder) {
  std::vector<std::string> names(perch_marker_files().begin(), perch_marker_files().end());
  EXPECT_EQ(names, (std::vector<std::string>{"ready", "poison", ".idle-ready", ".has-messages"}));
}

TEST(VellaryNames, MoreDoneFileInThePsycheFolder) {
  testing_support::FreshHome home{"home"};
  std::filesystem::path h = home.path();
  EXPECT_EQ(more_done_file("a-psyche"), h / "vellary/a-psyche/.more-done");
  EXPECT_EQ(more_done_file_at(h / "vellary/P/nested/P-psyche"),
            h / "vellary/P/nested/P-psyche/.more-done");
  // Asking for the path must not create the perch folder.
  EXPECT_FALSE(std::filesystem::exists(h / "vellary/a-psyche"));
}

}  // namespace vellary_names_test
