/*
 * Drives the perch calls against real files in a temporary home and reads the results back from
 * disk. The cases follow three things that must stay in step: the JSON record of a perch, the
 * stamp that changes with the records, and the listing a snapshot keeps. Some records are written
 * straight to their file, past the calls under test, to stand for earlier or outside changes. The
 * cases in the stamp table share their perches and must run in the order given.
 */
#include <gtest/gtest.h>

#include <functional>

#include "common/types.h"
#include "common/vellary/enumerate.h"
#include "common/vellary/history.h"
#include "common/vellary/listing_snapshot.h"
#include "common/vellary/paths.h"
#include "common/vellary/perch_life.h"
#include "support/temp_dir.h"

namespace vellary_perch_life_test {

using namespace common::vellary;
using common::types::InfoJson;
using common::types::PerchState;
using common::types::PidValue;
using testing_support::FreshHome;
using testing_support::ScopedEnv;
namespace fs = std::filesystem;

class PerchLife : public testing::Test {
 protected:
  std::optional<InfoJson> info(const std::string& id) {
    return common::types::read_info_at(perch_dir(id));
  }

  FreshHome home_;
  // A session id inherited from the shell that runs the tests would win over the one in the
  // record, and the first check for "old-session" would then fail.
  ScopedEnv session_{"VELL_SESSION_ID", nullptr};
};

TEST_F(PerchLife, SetUpKeepsTheAgentFields) {
  auto earlier = InfoJson::make("amy", "listen", 1, "old-session", PerchState::Live, 7,
                                std::nullopt);
  earlier.agent_id = "amy";
  earlier.parent_id = "boss";
  earlier.project_history = {{"proj", "main", "2026-01-01T00:00:00Z", "2026-01-02T00:00:00Z"}};
  // Written straight to the file, so the agent, parent and history fields are there before set-up
  // runs and can only survive if set-up carries them over.
  testing_support::write_file(info_file("amy"), common::types::to_text(earlier));
  ASSERT_TRUE(set_up_perch("amy", "listen", PidValue::number(42), PerchState::Psyche,
                           std::nullopt));
  auto now = info("amy");
  ASSERT_TRUE(now);
  EXPECT_EQ(now->pid, PidValue::number(42));
  EXPECT_EQ(now->state, PerchState::Psyche);
  // No id was passed and the environment gives none, so the recorded one stays. The block below
  // shows the rest of the precedence: "from-env" replaces the record's id, and an id passed as
  // argument replaces both.
  EXPECT_EQ(now->session_id, "old-session");
  EXPECT_EQ(now->agent_id, earlier.agent_id);
  EXPECT_EQ(now->parent_id, earlier.parent_id);
  EXPECT_EQ(now->project_history, earlier.project_history);
  {
    ScopedEnv session("VELL_SESSION_ID", "from-env");
    ASSERT_TRUE(set_up_perch("amy", "listen", PidValue::number(42), PerchState::Live,
                             std::nullopt));
    EXPECT_EQ(info("amy")->session_id, "from-env");
    ASSERT_TRUE(set_up_perch("amy", "listen", PidValue::number(42), PerchState::Live, "given"));
    EXPECT_EQ(info("amy")->session_id, "given");
  }
  EXPECT_TRUE(fs::exists(ready_file("amy")));
  EXPECT_TRUE(fs::is_directory(inbox_dir("amy")));
}

// Every change of a perch's record goes through this part and leaves a new
// stamp, which is what lets a hook trust an answer kept under the old one;
// a change that changed nothing, or a stop, leaves the stamp as it was.
TEST_F(PerchLife, EveryChangeOfARecordGivesANewStamp) {
  // Made outside the table because later cases edit "a" and nest a worker in it. The first case
  // makes "b", which the last one stops.
  ASSERT_TRUE(set_up_perch("a", "listen", PidValue::text("BUSY"), PerchState::Live, "s"));
  auto worker = InfoJson::make("a-w1", "working", 0, "s", PerchState::Working, std::nullopt,
                               std::nullopt);
  struct Case {
    const char* name;
    std::function<void()> change;
    bool renews;
  };
  const std::vector<Case> cases = {
      {"set up",
       [] {
         ASSERT_TRUE(set_up_perch("b", "listen", PidValue::text("BUSY"), PerchState::Listener,
                                  std::nullopt));
       },
       true},
      {"recorded without ready",
       [] {
         ASSERT_TRUE(record_perch("a", "listen", PidValue::number(42), PerchState::Live, "s"));
       },
       true},
      {"set up in a folder of its own",
       [&] { ASSERT_TRUE(set_up_perch_at(nested_perch_dir("a", "a-w1"), worker)); }, true},
      {"edited",
       [] {
         // The callback's result tells whether it changed the document: true here renews the
         // stamp, while the case further down that returns false must not.
         edit_record(info_file("a"), [](common::json::Json& doc) {
           doc["session_id"] = "s2";
           return true;
         });
       },
       true},
      {"a project added to its history",
       [] { ASSERT_TRUE(append_project_history("a", {"proj"}, "main")); }, true},
      {"an edit that changed nothing",
       [] { edit_record(info_file("a"), [](common::json::Json&) { return false; }); }, false},
      {"an edit of no record",
       [] {
         // The callback would report a change, but there is no record to edit, so the stamp has to
         // stay.
         edit_record(info_file("none"), [](common::json::Json& doc) {
           doc["session_id"] = "s3";
           return true;
         });
       },
       false},
      {"stopped", [] { ASSERT_FALSE(soft_stop_perch(perch_dir("b"))); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken afresh for each case, so a renewal made by one case cannot be counted for the next.
    auto before = settled_perch_stamp();
    ASSERT_TRUE(before);
    c.change();
    auto after = read_perch_stamp();
    ASSERT_TRUE(after);
    // Compares both ways: a missing renewal fails, and so does a needless one.
    EXPECT_EQ(*after != *before, c.renews);
  }
  EXPECT_EQ(info("a")->session_id, "s2");
  // The stop did take effect, so its unchanged stamp is not just the sign of a call that did
  // nothing.
  EXPECT_FALSE(fs::exists(ready_file("b")));
}

// A perch brought up within a snapshot is listed by the next question, with
// what was written behind the snapshot's back meanwhile.
TEST_F(PerchLife, ABringUpListsTheStoreAfresh) {
  ASSERT_TRUE(set_up_perch("a", "listen", PidValue::text("BUSY"), PerchState::Live, "s"));
  ListingSnapshot snapshot;
  // This first question fills the snapshot, which is why the record written next stays unseen.
  ASSERT_EQ(list_perches()->size(), 1u);
  auto behind = InfoJson::make("behind", "listen", 1, "s", PerchState::Live, std::nullopt,
                               std::nullopt);
  testing_support::write_file(info_file("behind"), common::types::to_text(behind));
  EXPECT_EQ(list_perches()->size(), 1u);
  ASSERT_TRUE(set_up_perch("b", "listen", PidValue::text("BUSY"), PerchState::Listener,
                           std::nullopt));
  // The three are "a", "behind" and "b": set-up makes the snapshot read the store again rather
  // than add its own perch to the kept list.
  EXPECT_EQ(list_perches()->size(), 3u);
}

}  // namespace vellary_perch_life_test
