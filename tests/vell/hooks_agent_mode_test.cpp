/*
 * Checks how is_agent_mode_input judges a hook's JSON input: a non-null agent_type of whatever
 * JSON type is enough, and otherwise a cwd at or below psyches/tracked in the home counts. Input
 * that is empty, not JSON or not an object gives false.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_dir.h"
#include "vell/hooks.h"

namespace {

using testing_support::ScopedEnv;
using testing_support::TempDir;
using vell::hooks::is_agent_mode_input;
namespace fs = std::filesystem;

class AgentMode : public testing::Test {
 protected:
  std::string tracked() const { return (dir_.path() / "home" / "psyches" / "tracked").string(); }
  testing_support::FreshHome home_{"home"};
  // Refers into home_, so home_ must stay declared before it.
  const TempDir& dir_ = home_.folder();
};

TEST_F(AgentMode, AgentTypeOrTrackedCwd) {
  // The cwd is compared by whole components once normalized: tracked//agents/./a/ is inside, while
  // tracked-other and tracked/../x, which is psyches/x, are outside.
  struct Case {
    std::string input;
    bool agent;
  } cases[] = {
      {R"({"agent_type":"psyche"})", true},
      {R"({"agent_type":""})", true},
      {R"({"agent_type":7})", true},
      {R"({"agent_type":null})", false},
      {"{}", false},
      {"", false},
      {"not json", false},
      {"[1,2]", false},
      {R"({"cwd":")" + tracked() + R"("})", true},
      {R"({"cwd":")" + tracked() + R"(/agents/a"})", true},
      {R"({"cwd":")" + tracked() + R"(//agents/./a/"})", true},
      {R"({"cwd":")" + tracked() + R"(-other"})", false},
      {R"({"cwd":")" + (dir_.path() / "home" / "psyches").string() + R"("})", false},
      {R"({"cwd":")" + tracked() + R"(/../x"})", false},
      {R"({"cwd":"psyches/tracked"})", false},
      {R"({"cwd":5})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_agent_mode_input(c.input), c.agent) << c.input;
  // Nothing is created by asking.
  EXPECT_FALSE(fs::exists(dir_.path() / "home"));
}

TEST_F(AgentMode, HomeThroughSymlink) {
  fs::create_directories(dir_.path() / "real" / "psyches" / "tracked" / "agents" / "a");
  fs::create_directory_symlink(dir_.path() / "real", dir_.path() / "link");
  // The home is named through link and the cwd through real, so comparing the paths as text would
  // miss the match.
  ScopedEnv home("ZEK_HOME", (dir_.path() / "link").c_str());
  std::string real_cwd = (dir_.path() / "real" / "psyches" / "tracked" / "agents" / "a").string();
  EXPECT_TRUE(is_agent_mode_input(R"({"cwd":")" + real_cwd + R"("})"));
}

}  // namespace
