// Worker perches and the idle mark, against a real store.
#include <gtest/gtest.h>

#include <set>

#include "common/types.h"
#include "common/vellary/liveness.h"
#include "support/child.h"
#include "support/processes.h"
#include "support/run.h"
#include "support/temp_dir.h"
#include "vell/hooks.h"

namespace {

using testing_support::read_file;
using testing_support::ScopedEnv;
using testing_support::FreshHome;
using testing_support::TempDir;
using testing_support::write_file;
using vell::hooks::spawn_worker_perch;
namespace fs = std::filesystem;

class Workers : public testing::Test {
 protected:
  fs::path vellary() { return dir_ / "vellary"; }
  FreshHome dir_;
};

TEST_F(Workers, FirstWorkersAreNestedAndNumberedInTurn) {
  fs::create_directories(vellary() / "p");
  EXPECT_EQ(spawn_worker_perch("p", "S", std::nullopt), "p-w1");
  EXPECT_EQ(read_file(vellary() / "p/.working-counter"), "1");
  fs::path w1 = vellary() / "p/nested/p-w1";
  EXPECT_TRUE(fs::is_directory(w1 / "inbox"));
  EXPECT_TRUE(fs::is_empty(w1 / "inbox"));
  EXPECT_TRUE(fs::exists(w1 / "ready"));
  EXPECT_FALSE(fs::exists(vellary() / "p-w1"));
  std::string record = read_file(w1 / "info.json");
  EXPECT_TRUE(record.starts_with(R"({"vell_id":"p-w1","started":")")) << record;
  EXPECT_TRUE(record.ends_with(
      R"(","mode":"working","pid":0,"session_id":"S","state":"working","parent_id":"p"})"))
      << record;
  EXPECT_EQ(spawn_worker_perch("p", "S", "agent-9"), "p-w2");
  EXPECT_TRUE(read_file(vellary() / "p/nested/p-w2/info.json")
                  .ends_with(R"("parent_id":"p","agent_id":"agent-9"})"));
  EXPECT_FALSE(common::vellary::is_perch_online_at(w1));
}

// A Self whose folder or `nested` folder is a link out of the store gets no
// worker: nothing is made behind the link.
TEST_F(Workers, NoWorkerBehindALink) {
  fs::create_directories(dir_ / "outside" / "nested");
  fs::create_directories(vellary() / "n");
  fs::create_symlink(dir_ / "outside" / "nested", vellary() / "n" / "nested");
  fs::create_symlink(dir_ / "outside", vellary() / "f");
  for (const char* self : {"n", "f"}) {
    EXPECT_EQ(spawn_worker_perch(self, "S", std::nullopt), std::nullopt) << self;
  }
  EXPECT_TRUE(fs::is_empty(dir_ / "outside" / "nested"));
}

TEST_F(Workers, CounterContents) {
  struct Case {
    const char* counter;
    const char* first;
  } cases[] = {{" 7 \n", "c-w8"}, {"x", "c-w1"}, {"-3", "c-w1"}, {"", "c-w1"},
               {"4294967296", "c-w1"}, {"12abc", "c-w1"}};
  for (const auto& c : cases) {
    fs::remove_all(vellary() / "c");
    write_file(vellary() / "c/.working-counter", c.counter);
    EXPECT_EQ(spawn_worker_perch("c", "S", std::nullopt), c.first) << c.counter;
  }
}

TEST_F(Workers, NumbersAlreadyTakenAreSkipped) {
  fs::create_directories(vellary() / "p/nested/p-w1");
  EXPECT_EQ(spawn_worker_perch("p", "S", std::nullopt), "p-w2");
  // An old worker's flat spool folder keeps its number from a new subagent.
  fs::create_directories(vellary() / "q-w1");
  EXPECT_EQ(spawn_worker_perch("q", "S", std::nullopt), "q-w2");
}

TEST_F(Workers, TheCounterAtItsLimitGivesNoWorker) {
  write_file(vellary() / "p/.working-counter", "4294967295");
  EXPECT_EQ(spawn_worker_perch("p", "S", std::nullopt), std::nullopt);
  EXPECT_FALSE(fs::exists(vellary() / "p/nested/p-w4294967296"));
  EXPECT_EQ(spawn_worker_perch("../x", "S", std::nullopt), std::nullopt);
}

TEST_F(Workers, TwentyParallelSubagentStartsGetOneNumberEach) {
  auto info = common::types::InfoJson::make("p", "listen", 1, "S20", common::types::PerchState::Live,
                                            std::nullopt, std::nullopt);
  write_file(vellary() / "p/info.json", common::types::to_text(info));
  write_file(vellary() / "p/ready", "");
  testing_support::StartGate gate;
  std::vector<testing_support::Child> kids;
  for (int i = 0; i < 20; ++i) {
    kids.push_back(testing_support::Child::fork([&, i] {
      gate.wait();
      auto r = testing_support::run_vell(
          {"hook-subagent-start"},
          {.env = {{"VELL_ECHO_COMMUNE", std::nullopt}},
           .stdin_text = R"({"session_id":"S20","agent_id":"a)" + std::to_string(i) +
                         R"(","agent_type":"general-purpose"})"});
      return r.status == 0 && r.out.find("Your perch is p-w") != std::string::npos ? 0 : 1;
    }));
  }
  gate.open();
  for (auto& k : kids) EXPECT_EQ(k.wait_status(), 0);
  std::set<std::string> ids, agents;
  for (const auto& e : fs::directory_iterator(vellary() / "p/nested")) {
    ids.insert(e.path().filename().string());
    auto rec = common::types::read_info_at(e.path());
    ASSERT_TRUE(rec) << e.path();
    agents.insert(rec->agent_id.value_or(""));
  }
  std::set<std::string> expected;
  for (int i = 1; i <= 20; ++i) expected.insert("p-w" + std::to_string(i));
  EXPECT_EQ(ids, expected);
  EXPECT_EQ(agents.size(), 20u);
  EXPECT_EQ(read_file(vellary() / "p/.working-counter"), "20");
}

class Idle : public testing::Test {
 protected:
  void self(common::types::PerchState state, std::string session, bool psyche_ready = true) {
    auto info = common::types::InfoJson::make("me", "listen", 1, std::move(session), state,
                                              std::nullopt, std::nullopt);
    write_file(dir_ / "vellary/me/info.json", common::types::to_text(info));
    write_file(dir_ / "vellary/me/ready", "");
    fs::create_directories(dir_ / "vellary/me-psyche");
    if (psyche_ready) write_file(dir_ / "vellary/me-psyche/ready", "");
  }
  fs::path sentinel() { return dir_ / "vellary/me-psyche/.more-done"; }
  FreshHome dir_;
  ScopedEnv echo_{"VELL_ECHO_COMMUNE", nullptr};
};

TEST_F(Idle, GatesBeforeTheMark) {
  using common::types::PerchState;
  vell::hooks::write_more_done_sentinel("me");
  EXPECT_FALSE(fs::exists(sentinel()));  // no record at all
  self(PerchState::Listener, "S");
  vell::hooks::write_more_done_sentinel("me");
  EXPECT_FALSE(fs::exists(sentinel()));
  self(PerchState::Live, "");
  vell::hooks::write_more_done_sentinel("me");
  EXPECT_FALSE(fs::exists(sentinel()));
  fs::remove(dir_ / "vellary/me-psyche/ready");
  self(PerchState::Live, "S", false);
  vell::hooks::write_more_done_sentinel("me");
  EXPECT_FALSE(fs::exists(sentinel()));
  self(PerchState::Live, "S");
  {
    ScopedEnv echo("VELL_ECHO_COMMUNE", "1");
    vell::hooks::write_more_done_sentinel("me");
    EXPECT_FALSE(fs::exists(sentinel()));
  }
  ScopedEnv empty("VELL_ECHO_COMMUNE", "");
  vell::hooks::write_more_done_sentinel("me");
  ASSERT_TRUE(fs::exists(sentinel()));
  EXPECT_EQ(fs::file_size(sentinel()), 0u);
}

// A psyche whose `ready` is a link that leads nowhere is still up: only its
// stop removes the marker.
TEST_F(Idle, AReadyLinkCountsAsItself) {
  self(common::types::PerchState::Live, "S", false);
  fs::create_symlink(dir_ / "nowhere", dir_ / "vellary/me-psyche/ready");
  vell::hooks::write_more_done_sentinel("me");
  EXPECT_TRUE(fs::exists(sentinel()));
}

// The wrapper counts the sentinel's age from its creation: a second idle
// notice must not make it young again.
TEST_F(Idle, AnExistingMarkIsLeftAsItIs) {
  self(common::types::PerchState::Live, "S");
  write_file(sentinel(), "");
  auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
  fs::last_write_time(sentinel(), old);
  ASSERT_EQ(fs::last_write_time(sentinel()), old);
  auto r = testing_support::run_vell({"hook-idle"},
                                     {.stdin_text = R"({"session_id":"S","notification_type":"idle_prompt"})"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out + r.err, "");
  EXPECT_EQ(fs::last_write_time(sentinel()), old);
}

TEST_F(Idle, TheHookMarksTheSelfOfItsSession) {
  self(common::types::PerchState::Live, "S");
  auto r = testing_support::run_vell({"hook-idle"},
                                     {.stdin_text = R"({"session_id":"S"})"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out + r.err, "");
  EXPECT_TRUE(fs::exists(sentinel()));
}

}  // namespace
