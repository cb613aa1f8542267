// The command line end to end through the built binary: statuses, output
// streams, and that nothing is created on disk before an operation runs.

#include <gtest/gtest.h>

#include <filesystem>

#include "support/run.h"
#include "support/temp_dir.h"
#include "cli_test_support.h"

namespace {

namespace fs = std::filesystem;
using testing_support::read_file;

// Runs the built binary with a word list and checks its exit status and both output streams. The
// run method points the home and data variables at a folder that SetUp does not create and starts
// in an empty working directory. A test that ends with expect_nothing_created therefore also shows
// that the command wrote to neither place.
class CliBinary : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directory(tmp_ / "cwd"); }

  testing_support::RunResult run(const std::vector<std::string>& args) {
    testing_support::RunOptions options;
    const std::string user = (tmp_ / "user").string();
    // Variables for Unix and for Windows are set together, so the same test keeps away from the
    // real user folders on either platform.
    options.env = {{"HOME", user},
                   {"LOCALAPPDATA", user},
                   {"USERPROFILE", user},
                   {"XDG_DATA_HOME", user},
                   {"XDG_CONFIG_HOME", user},
                   {"CLAUDE_CONFIG_DIR", user}};
    options.cwd = (tmp_ / "cwd").string();
    return testing_support::run_vell(args, options);
  }

  // Neither the home folder nor anything else appeared.
  void expect_nothing_created() {
    // These names must match the ones in run and home_; after a rename in one place only, the
    // checks would pass without testing anything.
    EXPECT_FALSE(fs::exists(tmp_ / "home"));
    EXPECT_FALSE(fs::exists(tmp_ / "user"));
    EXPECT_TRUE(fs::is_empty(tmp_ / "cwd"));
  }

  testing_support::FreshHome home_{"home"};
  // Refers to the folder held by home_, so home_ must stay declared first: members are initialised
  // in declaration order.
  const testing_support::TempDir& tmp_ = home_.folder();
};

TEST_F(CliBinary, RootHelp) {
  auto r = run({"--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, read_file(cli::CLI_GOLDEN / "vell.txt"));
  EXPECT_EQ(r.err, "");
  // No words at all must print the same text as --help.
  EXPECT_EQ(run({}).out, r.out);
  expect_nothing_created();
}

TEST_F(CliBinary, BareLiveShowsItsHelp) {
  auto r = run({"live"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, read_file(cli::CLI_GOLDEN / "live.txt"));
  EXPECT_EQ(r.err, "");
  expect_nothing_created();
}

TEST_F(CliBinary, Version) {
  auto r = run({"-V"});
  EXPECT_EQ(r.status, 0);
  // The version is written out here and in the parser's version test, so a version change must
  // touch both.
  EXPECT_EQ(r.out, "vell 1.11.0\n");
  expect_nothing_created();
}

TEST_F(CliBinary, VersionOnASubcommandIsAUsageError) {
  auto r = run({"list", "--version"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "USAGE_ERROR: unexpected argument '--version' found; "
            "usage: vell list [--all] [--offline] [--here] [--verbose]; "
            "try 'vell list --help'\n");
  expect_nothing_created();
}

TEST_F(CliBinary, PollWithoutIdIsAUsageError) {
  auto r = run({"poll"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "USAGE_ERROR: the following required arguments were not provided: <ID>; usage: vell "
            "poll <ID> [MODE] [--setup] [--live] [--psyche] [--timeout <TIMEOUT>] [--session-id "
            "<SESSION_ID>] [--pulse-interval <PULSE_INTERVAL>] [--once] [--monitor]; try 'vell "
            "poll --help'\n");
  expect_nothing_created();
}

// A command left out of this build says so and fails.
TEST_F(CliBinary, CommandsWithoutTheirOperation) {
  // Each pair holds the words and the exact error text. The failure label reads args[0], so a word
  // list must not be empty.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"gsd-setup"},
       "vell gsd-setup: not available in this build (its workflow is not specified)\n"},
  };
  for (const auto& [args, err] : cases) {
    auto r = run(args);
    EXPECT_EQ(r.status, 1) << args[0];
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, err);
  }
}

}  // namespace
