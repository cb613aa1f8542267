/*
 * Tests how a hook finds the perch it belongs to, using perch folders written by hand under a
 * temporary ZEK_HOME. The lookups go by parent process id or by session id, and the session lookup
 * also keeps a cache file and may rewrite a perch's record. Tests therefore read back records and
 * cache as well as the returned id. The real parent pid of the test process stands for "this
 * hook's own perch"; other pids mark perches that must not match.
 */
#include <gtest/gtest.h>

#include "common/hook_output.h"
#include "common/vellary.h"
#include "support/temp_dir.h"

namespace {

using namespace common::hook_output;
using common::types::InfoJson;
using common::types::PerchState;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::write_file;
namespace fs = std::filesystem;

class HookPerches : public testing::Test {
 protected:
  HookPerches() : home_("ZEK_HOME", dir_.path().c_str()) {}

  // A perch folder `folder_name` whose record is named `vell_id`.
  fs::path perch(const std::string& folder_name, PerchState state, std::optional<uint32_t> parent,
                 bool ready = true, std::string session = "s0", std::string vell_id = "") {
    auto folder = common::vellary::perch_dir(folder_name);
    // An empty vell_id means the record takes the folder's name.
    auto info = InfoJson::make(vell_id.empty() ? folder_name : vell_id, "listen", 1, session,
                               state, parent, std::nullopt);
    write_file(folder / "info.json", common::types::to_text(info));
    // The marker is an empty file; its presence alone makes the perch ready.
    if (ready) write_file(folder / "ready", "");
    return folder;
  }

  std::vector<std::string> listed() {
    std::vector<std::string> ids;
    for (const auto& [id, info] : list_self_perches()) ids.push_back(id);
    // Sorted so that the comparison does not depend on listing order.
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  // Declared before home_, whose constructor takes this folder's path.
  TempDir dir_;
  ScopedEnv home_;
  uint32_t parent_ = common::types::get_parent_pid().value_or(0);
};

// Four states count as self perches. "unready" has one of them and is left out only for its
// missing marker, while "folder" is listed under the id in its record.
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
  // Zero is the fallback for an unknown parent, and would make the matches below meaningless.
  ASSERT_NE(parent_, 0u);
  EXPECT_EQ(find_perch_by_parent_pid(), std::nullopt);
  perch("other", PerchState::Live, parent_ + 1);
  // The pid matches here, but a Psyche perch is not a self perch, so the lookup still finds
  // nothing.
  perch("psy", PerchState::Psyche, parent_);
  EXPECT_EQ(find_perch_by_parent_pid(), std::nullopt);
  perch("mine", PerchState::Live, parent_);
  EXPECT_EQ(find_perch_by_parent_pid(), "mine");
  perch("mine2", PerchState::Listener, parent_);
  // With two matches the first one listed wins; it is worked out here because the listing order is
  // not assumed.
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
  // The test never wrote the cache, so this entry was left by the lookup above.
  EXPECT_EQ(read_session_cache("sess-a"), "a");
  EXPECT_EQ(find_perch_by_session("sess-b"), std::nullopt);
  EXPECT_EQ(find_perch_by_session(""), std::nullopt);

  // Unknown session: the parent-process perch takes it over.
  auto folder = perch("c", PerchState::Listener, parent_, true, "old");
  // No record holds "sess-new", so the match comes from the parent pid, and the session in c's
  // record changes from "old" to "sess-new".
  EXPECT_EQ(find_perch_by_session("sess-new"), "c");
  auto info = common::types::read_info_at(folder);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->session_id, "sess-new");
  EXPECT_EQ(info->parent_pid, parent_);
}

TEST_F(HookPerches, StaleOrForgedCacheIsIgnored) {
  perch("a", PerchState::Live, 0, true, "sess-a");
  perch("b", PerchState::Live, 0, true, "sess-b");
  // The first entry names a real perch whose record holds another session; the second holds a path
  // instead of an id.
  write_file(session_cache_path(), R"({"sess-a":"b","sess-x":"../../etc"})");
  EXPECT_EQ(find_perch_by_session("sess-a"), "a");
  // The lookup has also replaced the wrong entry, b, with a.
  EXPECT_EQ(read_session_cache("sess-a"), "a");
  EXPECT_EQ(read_session_cache("sess-x"), std::nullopt);
  // An unparsable cache counts as no cache, and the records still answer.
  write_file(session_cache_path(), "not json");
  EXPECT_EQ(find_perch_by_session("sess-b"), "b");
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
  // With the session put back, comparing whole records covers the remaining fields.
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
  // The 5 characters replaced are two and its quotes, so the expected text differs from the stored
  // one in that value alone.
  expected.replace(expected.find("\"two\""), 5, "\"three\"");
  EXPECT_EQ(testing_support::read_file(folder / "info.json"), expected);
}

}  // namespace
