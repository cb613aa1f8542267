/*
 * Checks where the store's home lies, which paths are built below it and which folders come into
 * being on the way. The home is resolved from environment variables, so each test sets or clears
 * those that matter through scoped objects and works in a temporary folder. Path builders for the
 * store create the shared folders they need, but not those of a single perch or agent. The last
 * tests cover text conversions and the fallback session id.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/fatal.h"
#include "common/vellary/home.h"
#include "common/vellary/paths.h"
#include "support/temp_dir.h"

namespace vellary_paths_test {

using namespace common::vellary;
using testing_support::ScopedEnv;
using testing_support::TempDir;

// In these fields nullptr leaves the variable unset while "" sets it to an empty text; the rows
// need both to show that they count the same.
struct HomeEnv {
  const char* zek_home;
  const char* localappdata;
  const char* userprofile;
  const char* xdg;
  const char* home;
  const char* expected;  // relative to the temp folder; nullptr: fatal
};

// Every row of the home-resolution table; "@" stands for the temp folder.
class HomeResolution : public ::testing::TestWithParam<HomeEnv> {};

// Only the first "@" is replaced, which is enough because each value has at most one, at its
// start.
std::string expand(const char* v, const TempDir& t) {
  std::string s(v);
  if (auto at = s.find('@'); at != std::string::npos) s.replace(at, 1, t.path().string());
  return s;
}

TEST_P(HomeResolution, FollowsThePreferenceOrder) {
  TempDir t;
  const HomeEnv& c = GetParam();
  // Keeps unset apart from empty: nullptr stays nullopt, while "" becomes an empty string.
  auto val = [&](const char* v) -> std::optional<std::string> {
    if (v == nullptr) return std::nullopt;
    return expand(v, t);
  };
  // Held in locals so that the c_str() pointers handed over below stay valid.
  auto zh = val(c.zek_home), la = val(c.localappdata), up = val(c.userprofile), xd = val(c.xdg),
       hm = val(c.home);
  ScopedEnv e1("ZEK_HOME", zh ? zh->c_str() : nullptr);
  ScopedEnv e2("LOCALAPPDATA", la ? la->c_str() : nullptr);
  ScopedEnv e3("USERPROFILE", up ? up->c_str() : nullptr);
  ScopedEnv e4("XDG_DATA_HOME", xd ? xd->c_str() : nullptr);
  ScopedEnv e5("HOME", hm ? hm->c_str() : nullptr);
  auto home = zek_home();
  EXPECT_EQ(home.string(), expand(c.expected, t));
  EXPECT_TRUE(std::filesystem::is_directory(home));
  struct stat st{};
  ASSERT_EQ(::stat(home.c_str(), &st), 0);
  // The mask leaves only the permission bits. The home must be open to its owner alone, here even
  // when it lies several new folders deep.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// ZEK_HOME is used as it stands, whereas XDG_DATA_HOME gets "/zek" added and HOME gets
// "/.local/share/zek". In the third row XDG_DATA_HOME is empty and is passed over, so "@/h" leads
// to "@/h/.local/share/zek".
INSTANTIATE_TEST_SUITE_P(
    Rows, HomeResolution,
    ::testing::Values(
        HomeEnv{"@/custom/home", "@/la", "@/up", "@/xdg", "@/h", "@/custom/home"},
        // Windows' variables leaking into a Linux environment move nothing.
        HomeEnv{"", "@/la", "@/up", "@/xdg", "@/h", "@/xdg/zek"},
        HomeEnv{nullptr, "", "@/up", "", "@/h", "@/h/.local/share/zek"},
        HomeEnv{nullptr, nullptr, nullptr, "@/xdg", "@/h", "@/xdg/zek"},
        HomeEnv{nullptr, nullptr, nullptr, "", "@/h", "@/h/.local/share/zek"},
        HomeEnv{nullptr, nullptr, nullptr, nullptr, "@/h", "@/h/.local/share/zek"}),
    [](const auto& info) { return "row" + std::to_string(info.index); });

TEST(Home, UserDatabaseServesWhenHomeIsUnset) {
  ScopedEnv e1("ZEK_HOME", nullptr), e2("LOCALAPPDATA", nullptr), e3("USERPROFILE", nullptr),
      e4("XDG_DATA_HOME", nullptr), e5("HOME", nullptr);
  // The user database always names root's home here; it must not be the
  // fatal path.
  EXPECT_TRUE(platform_default().string().ends_with(".local/share/zek"));
}

TEST(Home, UncreatableHomeIsFatalWithItsText) {
  TempDir t;
  // A plain file stands where a folder is needed, so creating the home fails for any user, root
  // included; taking away permissions would not stop root.
  testing_support::write_file(t / "file", "x");
  ScopedEnv e("ZEK_HOME", (t / "file" / "below").c_str());
  try {
    zek_home();
    FAIL() << "no fatal error";
  } catch (const common::FatalError& e) {
    // text() carries the fixed message alone, while what() goes on after a colon with the cause,
    // which varies and is therefore not compared.
    EXPECT_EQ(e.text(), "Failed to create ZEK_HOME directory");
    EXPECT_TRUE(std::string(e.what()).starts_with("Failed to create ZEK_HOME directory: "));
  }
}

TEST(Home, InvalidUtf8CountsAsUnset) {
  TempDir t;
  // The bytes 0xFF and 0xFE never occur in UTF-8, so this value is skipped and the next choice,
  // XDG_DATA_HOME, is taken.
  ScopedEnv e1("ZEK_HOME", "/tmp/\xff\xfe"), e2("XDG_DATA_HOME", t.path().c_str());
  EXPECT_EQ(zek_home(), t.path() / "zek");
}

class Store : public ::testing::Test {
 protected:
  // The folder is named but does not exist yet, so a test can see whether a call creates it.
  testing_support::FreshHome home{"home"};
  std::filesystem::path h = home.path();
};

TEST_F(Store, BuildersCreateStoreFoldersButNeverThePerch) {
  EXPECT_EQ(perch_dir("alpha"), h / "vellary" / "alpha");
  EXPECT_EQ(info_file("alpha"), h / "vellary/alpha/info.json");
  EXPECT_EQ(ready_file("alpha"), h / "vellary/alpha/ready");
  EXPECT_EQ(inbox_dir("alpha"), h / "vellary/alpha/inbox");
  EXPECT_EQ(nested_perch_dir("P", "P-psyche"), h / "vellary/P/nested/P-psyche");
  EXPECT_EQ(last_commune_epoch_path("a"), h / "vellary/a/.last-commune-epoch");
  EXPECT_TRUE(std::filesystem::is_directory(h / "vellary"));
  // Naming files inside a perch must not make its folder, or a mere lookup would leave an empty
  // perch behind.
  EXPECT_FALSE(std::filesystem::exists(h / "vellary/alpha"));
  EXPECT_FALSE(std::filesystem::exists(h / "vellary/P"));

  EXPECT_EQ(tracked_root(), h / "psyches/tracked");
  EXPECT_EQ(seed_path(), h / "psyches/tracked/seed");
  EXPECT_EQ(agent_worktree_path("X"), h / "psyches/tracked/agents/X");
  EXPECT_EQ(tracked_agent_info_path("X"), h / "psyches/tracked/agents/X/info.json");
  EXPECT_EQ(project_worktree_path("N"), h / "psyches/tracked/projects/N");
  EXPECT_EQ(echo_input_path(1713600000), h / "psyches/tracked/echo-input-1713600000.jsonl");
  EXPECT_FALSE(std::filesystem::exists(h / "psyches/tracked/seed"));
  EXPECT_FALSE(std::filesystem::exists(h / "psyches/tracked/agents"));
  EXPECT_EQ(agent_branch_name("X"), "a-X");
  EXPECT_EQ(project_branch_name("N"), "p-N");

  EXPECT_EQ(status_dir(), h / "status");
  EXPECT_EQ(pulse_dir(), h / "pulses");
  EXPECT_EQ(bin_dir(), h / "bin");
  EXPECT_EQ(last_seen_version_path(), h / "last-seen-version.json");
  for (const char* d : {"status", "pulses", "bin", "psyches/tracked"}) {
    EXPECT_TRUE(std::filesystem::is_directory(h / d)) << d;
  }
}

// The name that `tracked_root` gives, without the folders it makes.
TEST_F(Store, TrackedRootNamedWithoutCreatingAnything) {
  // Has to run before the call of tracked_root at the end of this test, which creates the folders.
  EXPECT_EQ(named_tracked_root(), h / "psyches/tracked");
  EXPECT_FALSE(std::filesystem::exists(h));
  {
    // A trailing slash in the variable must not lead to a different path.
    ScopedEnv slash("ZEK_HOME", (h.string() + "/").c_str());
    EXPECT_EQ(named_tracked_root(), h / "psyches/tracked");
  }
  {
    ScopedEnv e1("ZEK_HOME", nullptr), e2("XDG_DATA_HOME", nullptr), e3("HOME", nullptr);
    // Without HOME, the user database names the home.
    auto named = named_tracked_root();
    ASSERT_TRUE(named.has_value());
    EXPECT_TRUE(named->string().ends_with(".local/share/zek/psyches/tracked"));
  }
  EXPECT_FALSE(std::filesystem::exists(h));
  EXPECT_EQ(named_tracked_root(), tracked_root());
}

TEST_F(Store, FileInPlaceOfAStoreFolderCountsAsPresent) {
  // The builder finds something at the path and leaves it alone: it neither fails nor replaces the
  // file with a folder.
  testing_support::write_file(h / "pulses", "");
  EXPECT_EQ(pulse_dir(), h / "pulses");
  EXPECT_TRUE(std::filesystem::is_regular_file(h / "pulses"));
}

TEST_F(Store, LastCommuneEpochOnlyIntoAnExistingPerch) {
  // Writing for a perch that does not exist is silently dropped, so a late write cannot bring a
  // removed perch back.
  write_last_commune_epoch("ghost", 1713600000);
  EXPECT_FALSE(std::filesystem::exists(h / "vellary/ghost"));
  std::filesystem::create_directories(h / "vellary/alpha");
  write_last_commune_epoch("alpha", 1713600000);
  // The file holds the bare decimal number with no line end.
  EXPECT_EQ(testing_support::read_file(h / "vellary/alpha/.last-commune-epoch"), "1713600000");
}

// Characters other than ASCII letters and digits each become one dash, and neighbours are not
// merged: "/." gives "--". The two bytes of the accented letter count as one character and give
// one dash.
TEST(PathText, EncodeProjectPath) {
  EXPECT_EQ(encode_project_path("/home/me/my_tool"), "-home-me-my-tool");
  EXPECT_EQ(encode_project_path("/w/.claude"), "-w--claude");
  EXPECT_EQ(encode_project_path("/w/caf\xC3\xA9"), "-w-caf-");
  EXPECT_EQ(encode_project_path("C:\\Work\\my_tool"), "C--Work-my-tool");
}

TEST(PathText, ToForwardSlashKeepsBackslashesOnLinux) {
  EXPECT_EQ(to_forward_slash("/w/notes.md"), "/w/notes.md");
  // The prefix "//?/" is cut off whole, which also takes the leading slash of the path; "//server"
  // below has no "?" and stays as it is.
  EXPECT_EQ(to_forward_slash("//?/w/notes.md"), "w/notes.md");
  EXPECT_EQ(to_forward_slash("a\\b"), "a\\b");
  EXPECT_EQ(to_forward_slash("//server/share"), "//server/share");
}

TEST(PathText, ClaudeProjectsRoot) {
  TempDir t;
  {
    ScopedEnv c("CLAUDE_CONFIG_DIR", t.path().c_str());
    EXPECT_EQ(claude_projects_root(), t.path() / "projects");
  }
  // An empty CLAUDE_CONFIG_DIR counts as unset, so the root falls back to ".claude/projects" below
  // HOME.
  ScopedEnv c("CLAUDE_CONFIG_DIR", ""), u("USERPROFILE", nullptr), h("HOME", "/home/x");
  EXPECT_EQ(claude_projects_root(), std::filesystem::path("/home/x/.claude/projects"));
  ScopedEnv u2("USERPROFILE", "/profile");  // Windows' own: no meaning here
  EXPECT_EQ(claude_projects_root(), std::filesystem::path("/home/x/.claude/projects"));
}

TEST(SessionId, FallbackIsNanosDashPid) {
  auto a = fallback_session_id(), b = fallback_session_id();
  auto suffix = "-" + std::to_string(::getpid());
  EXPECT_TRUE(a.ends_with(suffix));
  EXPECT_TRUE(b.ends_with(suffix));
  // The first character that is not a digit must be the dash that starts the suffix, so everything
  // before the pid part is digits.
  EXPECT_EQ(a.find_first_not_of("0123456789"), a.size() - suffix.size());
}

}  // namespace vellary_paths_test
