/*
 * Checks the text built for an agent from its live file and its file for the current project. The
 * one test rewrites those files in steps, so later expectations rest on earlier writes.
 */
#include <gtest/gtest.h>

#include "common/vellary.h"
#include "live/context.h"
#include "support/temp_dir.h"
#include "vell/echo_commune.h"

namespace {

namespace fs = std::filesystem;
namespace ec = vell::echo_commune;
using testing_support::InFolder;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::write_file;

// A home of its own, run from the folder "proj" (no repository: the
// folder's name is the project's).
class EchoHome : public ::testing::Test {
 protected:
  // The comma expression makes "proj" before in_ receives its path; tmp_ must stay declared above
  // in_, since members initialize in declaration order.
  EchoHome() : in_((fs::create_directories(tmp_.path() / "proj"), tmp_.path() / "proj")) {}

  TempDir tmp_;
  ScopedEnv home_{"ZEK_HOME", (tmp_.path() / "home").c_str()};
  ScopedEnv machine_{"COMPUTERNAME", "box"};
  InFolder in_;
};

TEST_F(EchoHome, ContextBlocks) {
  EXPECT_EQ(ec::build_context_blocks("a"), "CURRENT_LIVE_CONTEXT:\n(none — first commune)");
  write_file(live::context::live_context_path("a"), "LIVE\n");
  EXPECT_EQ(ec::build_context_blocks("a"), "CURRENT_LIVE_CONTEXT:\nLIVE\n");
  write_file(live::context::project_context_path("proj", "a"), "");
  // An empty project file still gets its heading, unlike a missing one. Of the three newlines, one
  // ends LIVE and two separate the blocks.
  EXPECT_EQ(ec::build_context_blocks("a"),
            "CURRENT_LIVE_CONTEXT:\nLIVE\n\n\nCURRENT_PROJECT_CONTEXT:\n");
  write_file(live::context::project_context_path("proj", "a"), "PROJ");
  // Byte 0xff never occurs in valid UTF-8, so this live file reads as absent.
  write_file(live::context::live_context_path("a"), "bad \xff utf-8");
  EXPECT_EQ(ec::build_context_blocks("a"),
            "CURRENT_LIVE_CONTEXT:\n(none — first commune)\n\nCURRENT_PROJECT_CONTEXT:\nPROJ");
  // Another agent's files are not this one's.
  EXPECT_EQ(ec::build_context_blocks("b"), "CURRENT_LIVE_CONTEXT:\n(none — first commune)");
}

}  // namespace
