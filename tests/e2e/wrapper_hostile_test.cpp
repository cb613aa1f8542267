// The psyche wrapper against what it meets outside: another psyche that
// always answers, an agent id that reads like an option, and an offered
// hand-off that cannot start.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <filesystem>

#include "support/fake_claude.h"
#include "support/run.h"
#include "support/wrapper_binary.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace testing_support::wrapper_binary;

// Two psyches whose `claude` answers every message: a reply to the other
// psyche would start the other's run, whose reply starts ours, without end.
TEST_F(WrapperBinary, APsycheAnswersAnotherPsycheThroughItsSelf) {
  for (const char* id : {"a", "a-psyche", "b", "b-psyche"}) setup(id);
  fake.script(Json::array({{{"arg", "--resume"}, {"stdout", "[REPLY]pong[/REPLY]"}}}));
  start_wrapper();
  pid_t other = start_wrapper_of("b");
  ASSERT_TRUE(calls_reach(2));  // both fresh sessions
  ASSERT_GT(inner_poll(), 0);
  ASSERT_EQ(vell({"send", "a-psyche", "b-psyche"}, "ping").status, 0);
  ASSERT_TRUE(log_has("[MARKER] REPLY to a: 4 chars")) << log();
  EXPECT_EQ(drain("a"), "<EVENT type=\"msg\" from=\"a-psyche\">pong</EVENT>\n");
  // b's psyche was never asked, so it never ran.
  EXPECT_EQ(log("b").find("[MARKER]"), std::string::npos) << log("b");
  EXPECT_EQ(fake.calls().size(), 3u);
  ::kill(other, SIGKILL);
  ::waitpid(other, nullptr, 0);
}

// The successor of a hand-off gets the agent's id behind `--`, as every
// other copy of ourselves does.
TEST_F(WrapperBinary, HandOffOfAnIdThatReadsLikeAnOption) {
  for (const char* id : {"-y", "-y-psyche"}) ASSERT_EQ(vell({"setup", "--", id}).status, 0) << id;
  fs::path install = tmp / "plugin-2.0.0";
  fs::create_directories(install);
  fs::copy_file(testing_support::vell_binary(), install / "vell");
  write_manifest(tmp / "config", install);
  env["CLAUDE_CONFIG_DIR"] = (tmp / "config").string();
  wrapper = start_wrapper_of("-y");
  EXPECT_EQ(wait_wrapper(), 0) << log("-y");
  ASSERT_TRUE(log_has("HANDOFF wrapper: new pid=", "-y"));
  EXPECT_TRUE(log_has("handoff_hydrated=true", "-y")) << log("-y");
  std::string pid_text = testing_support::read_file(home / "status" / ".psyche-wrapper--y.pid");
  ASSERT_FALSE(pid_text.empty());
  EXPECT_NE(read_proc(static_cast<pid_t>(std::stol(pid_text)), "cmdline")
                .find(std::string("_psyche-wrapper\0--\0-y\0", 22)),
            std::string::npos);
  EXPECT_TRUE(fs::exists(home / "vellary" / "-y-psyche" / "ready"));
}

// An offered copy that cannot be started: the inner poll must not defer to
// it (it would return at once, empty, on every pass), and the psyche lives on.
TEST_F(WrapperBinary, AHandOffThatCannotStartLeavesThePsychePolling) {
  setup("a");
  setup("a-psyche");
  fake.script(Json::array({{{"match", "still there"}, {"stdout", "[NOTIFY]yes[/NOTIFY]"}}}));
  fs::path install = tmp / "broken-2.0.0";
  fs::create_directories(install);
  testing_support::write_file(install / "vell", "not a program");
  fs::permissions(install / "vell", fs::perms::owner_all);
  write_manifest(tmp / "config", install);
  env["CLAUDE_CONFIG_DIR"] = (tmp / "config").string();
  start_wrapper();
  ASSERT_TRUE(log_has("HANDOFF wrapper: spawn_detached returned err")) << log();
  ASSERT_GT(inner_poll(), 0);
  env["CLAUDE_CONFIG_DIR"] = (tmp / "no-config").string();  // the test's own send
  ASSERT_EQ(vell({"send", "a-psyche", "a"}, "still there?").status, 0);
  EXPECT_TRUE(eventually([&] { return drain("a").find(">yes</EVENT>") != std::string::npos; }))
      << log();
  EXPECT_EQ(count_in_log("consecutive_empty="), 0u) << log();
  EXPECT_TRUE(fs::exists(home / "vellary" / "a-psyche" / "ready"));
}

}  // namespace
