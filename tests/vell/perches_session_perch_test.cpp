#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <thread>

#include "common/json.h"
#include "common/proc.h"
#include "common/vellary/home.h"
#include "common/vellary/paths.h"
#include "common/vellary/perch_life.h"
#include "vell/perches.h"
#include "support/temp_dir.h"

namespace perches_session_perch_test {

using namespace vell::perches;
using common::types::InfoJson;
using common::types::PerchState;
using common::types::PidValue;
using testing_support::FreshHome;
using testing_support::write_file;
namespace fs = std::filesystem;

class HookPerches : public testing::Test {
 protected:
  // A perch folder `folder_name` whose record is named `vell_id`.
  fs::path perch(const std::string& folder_name, PerchState state, std::optional<uint32_t> parent,
                 bool ready = true, std::string session = "s0", std::string vell_id = "") {
    auto folder = common::vellary::perch_dir(folder_name);
    auto info = InfoJson::make(vell_id.empty() ? folder_name : vell_id, "listen", 1, session,
                               state, parent, std::nullopt);
    EXPECT_TRUE(common::vellary::set_up_perch_at(folder, info));
    if (!ready) {
      EXPECT_FALSE(common::vellary::soft_stop_perch(folder));
    }
    return folder;
  }

  std::vector<std::string> listed() {
    std::vector<std::string> ids;
    for (const auto& [id, info] : list_self_perches()) ids.push_back(id);
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  FreshHome home_;
  uint32_t parent_ = common::proc::get_parent_pid().value_or(0);
};

TEST_F(HookPerches, ListsSelfPerchesOnly) {
  perch("listener", PerchState::Listener, 0);
  perch("working", PerchState::Working, 0);
  perch("live", PerchState::Live, 0);
  perch("capsule", PerchState::Capsule, 0);
  perch("unready", PerchState::Live, 0, false);
  perch("p-psyche", PerchState::Psyche, 0);
  perch("spine", PerchState::Spine, 0);
  perch("touch", PerchState::Touch, 0);
  perch("folder", PerchState::Live, 0, true, "s0", "recorded-id");
  EXPECT_EQ(listed(), (std::vector<std::string>{"capsule", "listener", "live", "recorded-id",
                                                 "working"}));
}

TEST_F(HookPerches, FindByParentPid) {
  ASSERT_NE(parent_, 0u);
  EXPECT_EQ(find_perch_by_parent_pid(), std::nullopt);
  perch("other", PerchState::Live, parent_ + 1);
  perch("psy", PerchState::Psyche, parent_);
  EXPECT_EQ(find_perch_by_parent_pid(), std::nullopt);
  perch("mine", PerchState::Live, parent_);
  EXPECT_EQ(find_perch_by_parent_pid(), "mine");
  perch("mine2", PerchState::Listener, parent_);
  auto self = list_self_perches();
  std::string first;
  for (const auto& [id, info] : self) {
    if (info.parent_pid == parent_) {
      first = id;
      break;
    }
  }
  EXPECT_EQ(find_perch_by_parent_pid(), first);
}

TEST_F(HookPerches, FindBySessionUsesRecordsThenParent) {
  perch("a", PerchState::Live, 0, true, "sess-a");
  perch("b-psyche", PerchState::Psyche, 0, true, "sess-b");
  EXPECT_EQ(find_perch_by_session("sess-a"), "a");
  EXPECT_EQ(read_session_cache("sess-a"), "a");
  EXPECT_EQ(find_perch_by_session("sess-b"), std::nullopt);
  EXPECT_EQ(find_perch_by_session(""), std::nullopt);

  // Unknown session: the parent-process perch takes it over.
  auto folder = perch("c", PerchState::Listener, parent_, true, "old");
  EXPECT_EQ(find_perch_by_session("sess-new"), "c");
  auto info = common::types::read_info_at(folder);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->session_id, "sess-new");
  EXPECT_EQ(info->parent_pid, parent_);
}

// A process mark that does not read leaves the perch to its ids: the hooks
// still find it, by its session and by its parent.
TEST_F(HookPerches, AMarkThatDoesNotReadHidesNoPerch) {
  for (const char* mark : {R"("parent_start":"abc")", R"("pid_start":-1)", R"("pid_ns":[1,2])",
                           R"("parent_start":1e30)", R"("boot_id":5)"}) {
    clear_session_cache();
    auto folder = perch("a", PerchState::Live, parent_, true, "sess-a");
    auto marked = common::json::parse_strict(std::string("{") + mark + "}");
    ASSERT_TRUE(marked) << mark;
    common::vellary::edit_record(folder / "info.json", [&](common::json::Json& doc) {
      doc.update(*marked);
      return true;
    });
    auto key = marked->begin().key();
    ASSERT_NE(testing_support::read_file(folder / "info.json").find('"' + key + '"'),
              std::string::npos)
        << mark;
    EXPECT_EQ(find_perch_by_session("sess-a"), "a") << mark;
    EXPECT_EQ(find_perch_by_parent_pid(), "a") << mark;
  }
}

TEST_F(HookPerches, StaleOrForgedCacheIsIgnored) {
  perch("a", PerchState::Live, 0, true, "sess-a");
  perch("b", PerchState::Live, 0, true, "sess-b");
  write_file(session_cache_path(), R"({"sess-a":"b","sess-x":"../../etc"})");
  EXPECT_EQ(find_perch_by_session("sess-a"), "a");
  EXPECT_EQ(read_session_cache("sess-a"), "a");
  EXPECT_EQ(read_session_cache("sess-x"), std::nullopt);
  write_file(session_cache_path(), "not json");
  EXPECT_EQ(find_perch_by_session("sess-b"), "b");
}

// A session with no perch is remembered as such, but only while the perch
// stamp stands: a perch brought up later, a record rewritten or a `ready`
// marker made is found by the very next search.
TEST_F(HookPerches, ASessionWithoutAPerchIsRememberedUntilThePerchesChange) {
  auto no_perch = [&](const std::string& session) {
    auto cache = common::json::parse_strict(testing_support::read_file(session_cache_path()));
    return cache && cache->contains(session) && (*cache)[session].is_object();
  };
  perch("a", PerchState::Live, 0, true, "sess-a");
  auto unready = perch("u", PerchState::Live, 0, false, "sess-u");
  EXPECT_EQ(find_perch_by_session("sess-none"), std::nullopt);
  EXPECT_EQ(find_perch_by_session("sess-u"), std::nullopt);
  EXPECT_TRUE(no_perch("sess-none"));
  EXPECT_TRUE(no_perch("sess-u"));
  EXPECT_EQ(read_session_cache("sess-none"), std::nullopt);
  EXPECT_EQ(find_perch_by_session("sess-none"), std::nullopt);  // from the cache

  // A record rewritten by the record editor to name a remembered session.
  EXPECT_EQ(find_perch_by_session("sess-x"), std::nullopt);
  EXPECT_TRUE(no_perch("sess-x"));
  common::vellary::edit_record(common::vellary::info_file("a"), [](common::json::Json& doc) {
    doc["session_id"] = "sess-x";
    return true;
  });
  EXPECT_EQ(find_perch_by_session("sess-x"), "a");

  // A perch that was not up, brought up again.
  EXPECT_EQ(find_perch_by_session("sess-u"), std::nullopt);
  ASSERT_TRUE(common::vellary::set_up_perch_at(
      unready, InfoJson::make("u", "listen", 1, "sess-u", PerchState::Live, 0, std::nullopt)));
  EXPECT_EQ(find_perch_by_session("sess-u"), "u");

  // A perch set up as a poll sets one up (it records this process's parent,
  // so every session of it would find the perch: it is stopped after).
  EXPECT_EQ(find_perch_by_session("sess-set-up"), std::nullopt);
  EXPECT_TRUE(no_perch("sess-set-up"));
  ASSERT_TRUE(common::vellary::set_up_perch("set-up", "listen", PidValue::text("BUSY"),
                                            PerchState::Listener, "sess-set-up"));
  EXPECT_EQ(find_perch_by_session("sess-set-up"), "set-up");
  ASSERT_FALSE(common::vellary::soft_stop_perch(common::vellary::perch_dir("set-up")));

  // A perch brought up after the answer was kept, also a nested one.
  EXPECT_EQ(find_perch_by_session("sess-late"), std::nullopt);
  EXPECT_TRUE(no_perch("sess-late"));
  perch("late", PerchState::Listener, 0, true, "sess-late");
  EXPECT_EQ(find_perch_by_session("sess-late"), "late");
  EXPECT_EQ(find_perch_by_session("sess-nested"), std::nullopt);
  EXPECT_TRUE(no_perch("sess-nested"));
  perch("late/nested/child", PerchState::Live, 0, true, "sess-nested", "child");
  EXPECT_EQ(find_perch_by_session("sess-nested"), "child");
  EXPECT_EQ(find_perch_by_session("sess-none"), std::nullopt);
  // Another parent process looks again (it may own a perch by its pid).
  write_file(session_cache_path(), R"({"sess-p":{"no_perch":"0","parent":1}})");
  perch("by-parent", PerchState::Listener, parent_, true, "old");
  EXPECT_EQ(find_perch_by_session("sess-p"), "by-parent");
}

// The kept answer is never taken under a stamp that is not the one it was
// kept under: one removed (as a failed write leaves it) or one written anew.
TEST_F(HookPerches, ANoPerchAnswerFollowsTheStamp) {
  auto stamp_path = common::vellary::perch_stamp_path();
  struct Case {
    const char* name;
    std::function<void()> change;
  };
  std::vector<Case> cases = {
      {"stamp removed", [&] { fs::remove(stamp_path); }},
      {"another perch brought up",
       [&] {
         ASSERT_TRUE(common::vellary::set_up_perch_at(
             common::vellary::perch_dir("q"),
             InfoJson::make("q", "listen", 1, "other", PerchState::Live, 0, std::nullopt)));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(common::vellary::vellary_dir());
    EXPECT_EQ(find_perch_by_session("s"), std::nullopt);
    ASSERT_TRUE(common::vellary::read_perch_stamp());
    // A perch written behind the stamp's back: only a changed stamp finds it.
    auto folder = common::vellary::perch_dir("p");
    write_file(folder / "info.json",
               common::types::to_text(InfoJson::make("p", "listen", 1, "s", PerchState::Live,
                                                     0, std::nullopt)));
    write_file(folder / "ready", "");
    EXPECT_EQ(find_perch_by_session("s"), std::nullopt);
    c.change();
    EXPECT_EQ(find_perch_by_session("s"), "p");
  }
}

TEST_F(HookPerches, ClearSessionCache) {
  EXPECT_EQ(session_cache_path(), common::vellary::vellary_dir() / ".session-cache");
  clear_session_cache();  // nothing there: nothing happens
  write_session_cache("s", "a");
  EXPECT_TRUE(fs::exists(session_cache_path()));
  clear_session_cache();
  EXPECT_FALSE(fs::exists(session_cache_path()));
}

TEST_F(HookPerches, PatchSessionIdKeepsOtherFields) {
  auto folder = perch("a", PerchState::Live, 42, true, "one");
  auto before = common::types::read_info_at(folder);
  patch_session_id("a", "two");
  auto after = common::types::read_info_at(folder);
  ASSERT_TRUE(before && after);
  EXPECT_EQ(after->session_id, "two");
  after->session_id = "one";
  EXPECT_EQ(*after, *before);
  patch_session_id("../a", "three");  // refused: not an id
  EXPECT_EQ(common::types::read_info_at(folder)->session_id, "two");
  // Keys of a newer version's record, and the order of all, stay as stored.
  const std::string newer =
      R"({"vell_id":"a","future":{"x":[1,2]},"started":"s","mode":"listen","pid":42,)"
      R"("session_id":"two","state":"live","zeta":true})";
  write_file(folder / "info.json", newer);
  patch_session_id("a", "three");
  std::string expected = newer;
  expected.replace(expected.find("\"two\""), 5, "\"three\"");
  EXPECT_EQ(testing_support::read_file(folder / "info.json"), expected);
}

}  // namespace perches_session_perch_test
