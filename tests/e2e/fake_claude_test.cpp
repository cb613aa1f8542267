// The stand-in `claude` behaves as the tests that use it rely on.

#include <gtest/gtest.h>

#include "support/fake_claude.h"
#include "support/run.h"
#include "support/temp_dir.h"

namespace {

using testing_support::FakeClaude;
using testing_support::RunOptions;
using testing_support::TempDir;
using Json = FakeClaude::Json;

// One id serves both `--session-id` and `--resume`, so the resume test can show the same id
// refused first and accepted later.
const char* UUID = "12345678-1234-1234-1234-123456789012";

testing_support::RunResult run_fake(const FakeClaude& fake, const std::vector<std::string>& args,
                                    const std::string& input, bool ccs = false) {
  RunOptions options;
  options.env = fake.env(true);
  options.env["VELL_SAMPLE"] = "s";
  options.stdin_text = input;
  std::string program = ((ccs ? FakeClaude::ccs_dir() / "ccs" : FakeClaude::claude_dir() / "claude")).string();
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  return testing_support::run(argv, options);
}

TEST(FakeClaude, RecordsEachCallAndAnswersFromTheFirstFittingRule) {
  TempDir tmp;
  FakeClaude fake(tmp / "fake");
  // Both rules match "ping", so only the `name` key and the order tell them apart: the plain
  // `claude` call passes over the first rule and gets "pong", while the `ccs` call stops at the
  // first.
  fake.script(Json::array({
      {{"match", "ping"}, {"name", "ccs"}, {"stdout", "from ccs"}},
      {{"match", "ping"}, {"stdout", "pong"}, {"stderr", "note"}, {"exit", 3}},
  }));
  auto plain = run_fake(fake, {"-p", "x y"}, "a ping here");
  EXPECT_EQ(plain.out, "pong");
  EXPECT_EQ(plain.err, "note");
  EXPECT_EQ(plain.status, 3);
  EXPECT_EQ(run_fake(fake, {"-p"}, "ping", true).out, "from ccs");
  // A call that no rule fits ends quietly with status 0, yet it is still recorded, which makes it
  // the third call counted below.
  auto silent = run_fake(fake, {"-p"}, "nothing fits");
  EXPECT_EQ(silent.out, "");
  EXPECT_EQ(silent.status, 0);

  auto calls = fake.calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0]["name"], "claude");
  // The argument with a space in it must arrive as one element, not split in two.
  EXPECT_EQ(calls[0]["argv"], Json::array({"-p", "x y"}));
  EXPECT_EQ(calls[0]["stdin"], "a ping here");
  EXPECT_EQ(calls[0]["env"]["VELL_SAMPLE"], "s");
  EXPECT_FALSE(calls[0]["cwd"].get<std::string>().empty());
  EXPECT_EQ(calls[1]["name"], "ccs");
}

TEST(FakeClaude, ResumesOnlySessionsItWasGivenAndWrapsJson) {
  TempDir tmp;
  FakeClaude fake(tmp / "fake");
  // A rule without `match` fits any input, so the refusal below comes from the unknown session and
  // not from a lack of rules.
  fake.script(Json::array({{{"stdout", "answer"}}}));
  auto unknown = run_fake(fake, {"-p", "--resume", UUID}, "x");
  EXPECT_EQ(unknown.status, 1);
  EXPECT_NE(unknown.err.find("No conversation found"), std::string::npos);

  // This call makes the id known; the resume below succeeds only because it comes after it.
  EXPECT_EQ(run_fake(fake, {"-p", "--session-id", UUID}, "boot").status, 0);
  EXPECT_EQ(fake.sessions(), std::vector<std::string>{UUID});
  auto resumed = run_fake(fake, {"-p", "--resume", UUID, "--output-format", "json"}, "x");
  EXPECT_EQ(resumed.status, 0);
  Json wrapped = Json::parse(resumed.out);
  EXPECT_EQ(wrapped["type"], "result");
  EXPECT_EQ(wrapped["result"], "answer");
  EXPECT_EQ(wrapped["is_error"], false);
  EXPECT_EQ(wrapped["session_id"], UUID);
}

// The shapes of a hostile run: a rule for the first calls only, a flood,
// a run killed by a signal.
TEST(FakeClaude, RulesForTheFirstCallsFloodsAndSignals) {
  TempDir tmp;
  FakeClaude fake(tmp / "fake");
  // Order matters for the two "kill" rules: the first is used up after two calls, and the third
  // call falls through to "whole".
  fake.script(Json::array({
      {{"match", "kill"}, {"times", 2}, {"stdout", "half"}, {"signal", 9}},
      {{"match", "kill"}, {"stdout", "whole"}},
      {{"match", "flood"}, {"stdout", "[X]\n"}, {"repeat", 3}},
  }));
  for (int i = 0; i < 2; ++i) {
    auto killed = run_fake(fake, {"-p"}, "kill");
    EXPECT_EQ(killed.out, "half");
    // Death by a signal is reported as 128 plus its number, here 137.
    EXPECT_EQ(killed.status, 128 + 9);
  }
  auto third = run_fake(fake, {"-p"}, "kill");
  EXPECT_EQ(third.out, "whole");
  EXPECT_EQ(third.status, 0);
  EXPECT_EQ(run_fake(fake, {"-p"}, "flood").out, "[X]\n[X]\n[X]\n");
}

// The script variable names a file; rules written into it instead would
// leave every call answered empty, so they are refused out loud.
TEST(FakeClaude, RefusesRulesGivenInPlaceOfTheirFile) {
  TempDir tmp;
  FakeClaude fake(tmp / "fake");
  fake.script(Json::array({{{"stdout", "from the file"}}}));
  // The second text starts with blanks and holds a bare object, so the check must see past leading
  // whitespace and know both JSON forms.
  for (const char* inline_rules : {R"([{"stdout": "inline"}])", " \n{\"stdout\": \"inline\"}"}) {
    RunOptions options;
    options.env = fake.env();
    options.env["VELL_FAKE_CLAUDE_SCRIPT"] = inline_rules;
    auto run = testing_support::run({(FakeClaude::claude_dir() / "claude").string(), "-p"}, options);
    EXPECT_EQ(run.status, 2) << inline_rules;
    EXPECT_EQ(run.out, "") << inline_rules;
    EXPECT_EQ(run.err,
              "fake claude: VELL_FAKE_CLAUDE_SCRIPT holds rules; it takes the path of a file that "
              "holds them\n");
  }
  // Refused calls leave no record, and the next call, with the file's path back in place, is
  // answered as usual.
  EXPECT_TRUE(fake.calls().empty());
  EXPECT_EQ(run_fake(fake, {"-p"}, "x").out, "from the file");
}

}  // namespace
