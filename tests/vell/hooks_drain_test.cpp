#include <gtest/gtest.h>

#include "common/spool.h"
#include "common/vellary/home.h"
#include "support/temp_dir.h"
#include "vell/hooks.h"

namespace hooks_drain_test {

using namespace vell::hooks;
using testing_support::FreshHome;

class HookDrain : public testing::Test {
 protected:
  void spool(const std::string& from, const std::string& body, bool deferred = false) {
    auto dir = common::vellary::vellary_dir();
    auto r = deferred ? common::spool::spool_message_deferred("me", from, body, dir)
                      : common::spool::spool_message("me", from, body, dir);
    ASSERT_TRUE(r);
  }
  int64_t pending() { return common::spool::pending_count("me", common::vellary::vellary_dir()).value_or(-1); }
  // The block of a hook that has written it: its rows marked.
  std::optional<HookBlock> written(std::string_view id) {
    auto block = drain_hook_block(id);
    if (block) mark_hook_block(*block);
    return block;
  }
  FreshHome home_;
};

TEST_F(HookDrain, NothingPending) {
  EXPECT_EQ(drain_hook_block("me"), std::nullopt);
  EXPECT_EQ(drain_hook_block("../me"), std::nullopt);
}

TEST_F(HookDrain, TakesEveryRowDeferredIncluded) {
  spool("a-psyche", "one");
  spool("bob", "two <b>", true);
  auto block = written("me");
  ASSERT_TRUE(block);
  EXPECT_EQ(block->text, format_vell_messages({{"a-psyche", "one"}, {"bob", "two <b>"}}));
  EXPECT_EQ(block->row_ids.size(), 2u);
  EXPECT_EQ(pending(), 0);
  EXPECT_EQ(drain_hook_block("me"), std::nullopt);
}

// Rows cut by the size cap stay pending, so the notice's advice holds.
TEST_F(HookDrain, RowsCutByTheCapStayPending) {
  std::vector<std::string> bodies;
  for (int i = 0; i < 30; ++i) {
    bodies.push_back("message " + std::to_string(i) + " " + std::string(500, 'x'));
    spool("alice", bodies.back());
  }
  auto first_block = written("me");
  ASSERT_TRUE(first_block);
  auto first = &first_block->text;
  EXPECT_TRUE(first->ends_with(std::string(TRUNCATION_NOTICE)));
  size_t shown = 0;
  while (shown < bodies.size() && first->find(bodies[shown] + "</vell_message>") != std::string::npos) {
    ++shown;
  }
  ASSERT_GT(shown, 0u);
  ASSERT_LT(shown, bodies.size());
  EXPECT_EQ(pending(), static_cast<int64_t>(bodies.size() - shown));
  // The next drain starts with the first message that was cut.
  auto second_block = written("me");
  ASSERT_TRUE(second_block);
  auto second = &second_block->text;
  EXPECT_TRUE(second->starts_with("<vell_messages>\n<vell_message from=\"alice\" priority=\"high\">" +
                                  bodies[shown] + "</vell_message>"));
  size_t total = shown;
  std::string rest = *second;
  while (auto more = written("me")) rest += more->text;
  for (size_t i = shown; i < bodies.size(); ++i) {
    if (rest.find(bodies[i] + "</vell_message>") != std::string::npos) ++total;
  }
  EXPECT_EQ(total, bodies.size());
  EXPECT_EQ(pending(), 0);
}

// A long queue: the block is the same as of its first rows alone, the
// rest stays pending, and a block put back is pending again whole.
TEST_F(HookDrain, ALongQueueShowsItsHeadAndKeepsTheRest) {
  {
    auto db = common::spool::open_spool("me", common::vellary::vellary_dir());
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5000) "
        "INSERT INTO messages (from_id, body, created_at) SELECT 'bob', 'm' || i, 0 FROM n"));
    common::spool::touch_has_messages("me", common::vellary::vellary_dir());
  }
  std::vector<Message> head;
  for (int i = 1; i <= 400; ++i) head.push_back({"bob", "m" + std::to_string(i)});
  auto expected = build_vell_messages(head);
  auto block = drain_hook_block("me");
  ASSERT_TRUE(block);
  EXPECT_EQ(block->text, expected.text);
  EXPECT_EQ(block->row_ids.size(), expected.whole_messages);
  put_back_hook_block("me", *block);
  EXPECT_EQ(pending(), 5000);
  auto again = written("me");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->text, expected.text);
  EXPECT_EQ(pending(), static_cast<int64_t>(5000 - expected.whole_messages));
}

// Rows a hook took stay in hand until its block is written: a hook ended
// before leaves them to the next, which shows them whole again.
TEST_F(HookDrain, RowsStayInHandUntilTheBlockIsWritten) {
  spool("alice", "one");
  spool("bob", "two");
  auto block = drain_hook_block("me");
  ASSERT_TRUE(block);
  EXPECT_EQ(pending(), 2);
  EXPECT_EQ(drain_hook_block("me"), std::nullopt);
  block.reset();  // as a hook killed before it marked them
  auto again = written("me");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->text, format_vell_messages({{"alice", "one"}, {"bob", "two"}}));
  EXPECT_EQ(pending(), 0);
  EXPECT_EQ(drain_hook_block("me"), std::nullopt);
}

// A first message over the cap is shown cut, with the command that reads it
// whole and, when others wait behind it, the notice; all within the cap.
TEST_F(HookDrain, ACutFirstMessageSaysWhenOthersWait) {
  for (bool behind : {true, false}) {
    SCOPED_TRACE(behind);
    spool("alice", std::string(20000, 'y'));
    if (behind) spool("alice", "after");
    auto block = written("me");
    ASSERT_TRUE(block);
    EXPECT_EQ(block->row_ids.size(), 1u);
    EXPECT_NE(block->text.find("[Cut at the block's size. Read it whole: "), std::string::npos);
    EXPECT_EQ(block->text.ends_with(std::string(TRUNCATION_NOTICE)), behind);
    EXPECT_LE(block->text.size(), MESSAGE_BLOCK_CAP);
    if (behind) {
      auto next = written("me");
      ASSERT_TRUE(next);
      EXPECT_EQ(next->text, format_vell_messages({{"alice", "after"}}));
    }
    EXPECT_EQ(pending(), 0);
  }
}

// A body far beyond the cap costs only the cap, and stays pending.
TEST_F(HookDrain, AHugeBodyIsReadOnlyAsFarAsTheCap) {
  spool("alice", "first");
  spool("alice", std::string(3 << 20, 'y'));
  auto block = written("me");
  ASSERT_TRUE(block);
  EXPECT_EQ(block->row_ids.size(), 1u);
  EXPECT_LE(block->text.size(), MESSAGE_BLOCK_CAP + TRUNCATION_NOTICE.size());
  EXPECT_EQ(pending(), 1);
}

}  // namespace hooks_drain_test
