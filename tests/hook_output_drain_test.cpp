/*
 * Drains a real spool, kept under a temporary ZEK_HOME, into the text block a hook shows. Each
 * test starts with an empty spool for the perch "me", and those that need rows queue them through
 * the fixture. They then compare the returned block with what was queued, and the pending count
 * with what should be left.
 */
#include <gtest/gtest.h>

#include "common/hook_output.h"
#include "common/spool.h"
#include "common/vellary.h"
#include "support/temp_dir.h"

namespace {

using namespace common::hook_output;
using testing_support::ScopedEnv;
using testing_support::TempDir;

class HookDrain : public testing::Test {
 protected:
  HookDrain() : home_("ZEK_HOME", dir_.path().c_str()) {}
  void spool(const std::string& from, const std::string& body, bool deferred = false) {
    auto dir = common::vellary::vellary_dir();
    auto r = deferred ? common::spool::spool_message_deferred("me", from, body, dir)
                      : common::spool::spool_message("me", from, body, dir);
    // A failed ASSERT here returns from this helper only; the calling test runs on, marked as
    // failed.
    ASSERT_TRUE(r);
  }
  // A failed count becomes -1, which matches no expected number of rows.
  int64_t pending() { return common::spool::pending_count("me", common::vellary::vellary_dir()).value_or(-1); }
  TempDir dir_;
  ScopedEnv home_;
};

TEST_F(HookDrain, NothingPending) {
  EXPECT_EQ(drain_hook_block("me"), std::nullopt);
  EXPECT_EQ(drain_hook_block("../me"), std::nullopt);
}

TEST_F(HookDrain, TakesEveryRowDeferredIncluded) {
  spool("a-psyche", "one");
  spool("bob", "two <b>", true);
  auto block = drain_hook_block("me");
  ASSERT_TRUE(block);
  // The expected text is built from the raw bodies, deferred row second, so spool order is checked
  // too.
  EXPECT_EQ(*block, format_vell_messages({{"a-psyche", "one"}, {"bob", "two <b>"}}));
  EXPECT_EQ(pending(), 0);
  EXPECT_EQ(drain_hook_block("me"), std::nullopt);
}

// Rows cut by the size cap stay pending, so the notice's advice holds.
TEST_F(HookDrain, RowsCutByTheCapStayPending) {
  std::vector<std::string> bodies;
  for (int i = 0; i < 30; ++i) {
    // Each body has at least 510 bytes, over 15,000 in all; the number makes it unique.
    bodies.push_back("message " + std::to_string(i) + " " + std::string(500, 'x'));
    spool("alice", bodies.back());
  }
  auto first = drain_hook_block("me");
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->ends_with(std::string(TRUNCATION_NOTICE)));
  size_t shown = 0;
  // Body plus closing tag proves a message is whole. Stopping at the first miss makes shown both
  // the count of delivered rows and the index of the first cut one.
  while (shown < bodies.size() && first->find(bodies[shown] + "</vell_message>") != std::string::npos) {
    ++shown;
  }
  ASSERT_GT(shown, 0u);
  ASSERT_LT(shown, bodies.size());
  EXPECT_EQ(pending(), static_cast<int64_t>(bodies.size() - shown));
  // The next drain starts with the first message that was cut.
  auto second = drain_hook_block("me");
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->starts_with("<vell_messages>\n<vell_message from=\"alice\" priority=\"high\">" +
                                  bodies[shown] + "</vell_message>"));
  size_t total = shown;
  std::string rest = *second;
  while (auto more = drain_hook_block("me")) rest += *more;
  // Rows from shown onward must turn up whole in the later blocks for the total to reach 30.
  for (size_t i = shown; i < bodies.size(); ++i) {
    if (rest.find(bodies[i] + "</vell_message>") != std::string::npos) ++total;
  }
  EXPECT_EQ(total, bodies.size());
  EXPECT_EQ(pending(), 0);
}

}  // namespace
