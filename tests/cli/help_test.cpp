// Help and version displays. Every help text is compared byte for byte
// with its golden file in tests/golden/cli; run the suite with
// VELL_UPDATE_GOLDEN=1 to rewrite them after a deliberate change.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "cli_test_support.h"
#include "support/temp_dir.h"

namespace {

using cli_test::joined;
using cli_test::parse;

// Checks the texts that help and version requests produce, by calling the parser directly. help_of
// requires the parse to stop for help with exit status 0 and returns the text, which expect_golden
// compares with a stored file and listed_commands reduces to the names it lists. The two name
// lists drive the golden comparison, so a new command needs an entry here and a golden file of its
// own.
const std::vector<std::string> kTopLevel = {"setup",
                                            "poll",
                                            "send",
                                            "ring",
                                            "read-message",
                                            "list",
                                            "whoami",
                                            "stop",
                                            "cleanup-session",
                                            "gsd-setup",
                                            "reboot",
                                            "signoff",
                                            "stash",
                                            "reply",
                                            "session-resume",
                                            "plugin-session-start",
                                            "live",
                                            "new-alarm",
                                            "version-remind",
                                            "hook-subagent-start",
                                            "hook-subagent-stop",
                                            "list-working",
                                            "_psyche-wrapper",
                                            "_spine-wrapper",
                                            "_touch-wrapper",
                                            "hook-check",
                                            "hook-idle",
                                            "hook-prompt",
                                            "doctor",
                                            "_echo-commune"};

// The order counts here: the test of the live listing compares this list with the displayed names
// one by one.
const std::vector<std::string> kLive = {
    "start",           "stop",         "list",           "commune", "pulse-wait", "list-psyches",
    "psyche-download", "clear-psyche", "suppress-drift", "revive",  "boot-spine", "signoff",
    "amend-signoff",   "fork",         "pick-spec"};

// Returns a value, so it cannot use the ASSERT macros, which return nothing. A line that parses is
// recorded as a failure and gives an empty text, and the calling test goes on.
std::string help_of(const std::vector<std::string>& words) {
  auto result = parse(words);
  if (result.has_value()) {
    ADD_FAILURE() << joined(words) << " parsed instead of showing help";
    return {};
  }
  EXPECT_EQ(result.error().kind, cli::StopKind::Help) << joined(words) << result.error().output;
  EXPECT_EQ(cli::exit_status(result.error()), 0);
  return result.error().output;
}

void expect_golden(const std::string& name, const std::string& actual) {
  const auto path = cli::CLI_GOLDEN / (name + ".txt");
  // Only the first character is looked at: unset, empty or "0" leaves the files alone.
  if (const char* update = std::getenv("VELL_UPDATE_GOLDEN"); update && *update == '1') {
    testing_support::write_file(path, actual);
  }
  // In update mode this reads back what was just written, so it then proves the write and not the
  // text.
  EXPECT_EQ(actual, testing_support::read_file(path)) << "golden file " << path;
}

// The names in the "Commands:" section, in order.
std::vector<std::string> listed_commands(const std::string& help) {
  std::vector<std::string> names;
  auto begin = help.find("\nCommands:\n");
  if (begin == std::string::npos) return names;
  // 11 is the length of "\nCommands:\n", so pos lands on the first listed line.
  size_t pos = begin + 11;
  // The section ends at the first line without a two-space indent. A line indented further would
  // still count and give an empty name.
  while (pos < help.size() && help.compare(pos, 2, "  ") == 0) {
    auto end = help.find(' ', pos + 2);
    // The name runs from after the indent to the next space: for "  send  text" end is pos + 6,
    // and the length is 6 - 0 - 2 = 4.
    names.push_back(help.substr(pos + 2, end - pos - 2));
    pos = help.find('\n', pos) + 1;
  }
  return names;
}

TEST(CliHelp, RootHelpMatchesGolden) { expect_golden("vell", help_of({"--help"})); }

TEST(CliHelp, LiveHelpMatchesGolden) { expect_golden("live", help_of({"live", "--help"})); }

TEST(CliHelp, EveryCommandHelpMatchesGolden) {
  for (const auto& name : kTopLevel) {
    // The live text has its own test above and is skipped here.
    if (name != "live") expect_golden(name, help_of({name, "--help"}));
  }
  // The prefix keeps names used at both levels apart: stop, list and signoff each have one file
  // per level.
  for (const auto& name : kLive) expect_golden("live-" + name, help_of({"live", name, "--help"}));
  expect_golden("help", help_of({"help", "help"}));
}

// The list has seventeen names: the sixteen visible commands and help at the end. Comparing whole
// lists also catches a hidden command that shows up or a changed order.
TEST(CliHelp, RootListsTheSixteenVisibleCommandsInOrder) {
  const std::vector<std::string> expected = {
      "setup",     "poll",      "send",           "ring",
      "list",      "whoami",    "stop",           "cleanup-session",
      "gsd-setup", "reboot",    "session-resume", "plugin-session-start",
      "live",      "new-alarm", "list-working",   "doctor",
      "help"};
  EXPECT_EQ(listed_commands(help_of({})), expected);
}

TEST(CliHelp, LiveListsItsFifteenCommandsAndHelp) {
  auto expected = kLive;
  // help is added here and not in kLive, because the golden loop asks each kLive name for its own
  // help text.
  expected.push_back("help");
  EXPECT_EQ(listed_commands(help_of({"live"})), expected);
}

// Every way of asking for one help gives the same text.
TEST(CliHelp, HelpRequestsAgree) {
  const std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> same = {
      {{}, {"--help"}},
      {{"-h"}, {"--help"}},
      {{"help"}, {"--help"}},
      {{"live"}, {"live", "--help"}},
      {{"live", "-h"}, {"live", "--help"}},
      {{"live", "help"}, {"live", "--help"}},
      {{"help", "live"}, {"live", "--help"}},
      {{"help", "live", "start"}, {"live", "start", "--help"}},
      {{"live", "help", "start"}, {"live", "start", "--help"}},
      {{"help", "deliver"}, {"send", "--help"}},
      {{"deliver", "--help"}, {"send", "--help"}},
      {{"ask", "-h"}, {"ring", "--help"}},
      {{"help", "version-remind"}, {"version-remind", "--help"}},
      {{"poll", "a", "--once", "--help"}, {"poll", "--help"}},
      {{"new-alarm", "a", "+1h", "--help"}, {"new-alarm", "--help"}},
      {{"live", "signoff", "A", "-h"}, {"live", "signoff", "--help"}},
  };
  for (const auto& [words, reference] : same) {
    // Both sides go through help_of, so each must also stop as help with status 0. The rows
    // include aliases, a hidden command, and help flags placed after other words.
    EXPECT_EQ(help_of(words), help_of(reference)) << joined(words);
  }
}

TEST(CliHelp, AliasesAndHiddenCommandsAreNeverListed) {
  const auto root = help_of({});
  // "hook-" is a prefix and covers all five hook commands at once.
  for (const std::string hidden :
       {"deliver", "ask", "signoff", "stash", "reply", "version-remind", "hook-", "_psyche-wrapper",
        "_spine-wrapper", "_touch-wrapper", "_echo-commune"}) {
    // The newline and indent tie the search to the start of a listed line, so the same word inside
    // a description does no harm.
    EXPECT_EQ(root.find("\n  " + hidden), std::string::npos) << hidden;
  }
}

TEST(CliHelp, VersionOnTheRootOnly) {
  for (const auto& words : std::vector<std::vector<std::string>>{{"--version"}, {"-V"}}) {
    auto result = parse(words);
    // Must be an ASSERT: the lines below read error(), which is only valid when the parse has
    // stopped.
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, cli::StopKind::Version);
    EXPECT_EQ(result.error().output, "vell 1.11.0\n");
    EXPECT_EQ(cli::exit_status(result.error()), 0);
  }
}

}  // namespace
