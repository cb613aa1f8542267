/*
 * Checks terminal output as exact bytes, colour codes included, and shell quoting by running it:
 * each quoted word goes to a real shell, which must print the original text.
 */
#include <gtest/gtest.h>

#include "common/console.h"
#include "support/run.h"

namespace {

TEST(Console, WarningLineBytes) {
  ::testing::internal::CaptureStderr();
  common::console::eprint_warning("careful");
  common::console::eprint_status_line("*", "done");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "\x1b[31m\xE2\x9A\xA0 careful\x1b[0m\n\x1b[36m* done\x1b[0m\n");
}

// A word a shell reads back as the text itself, quoted only where it must be.
TEST(Console, ShellWordRunsAsItStands) {
  // Within single quotes a shell treats only the single quote itself as special, so `it's` becomes
  // `'it'\''s'`: close, escaped quote, reopen.
  struct Case {
    std::string text, word;
  } cases[] = {
      {"/usr/bin/vell", "/usr/bin/vell"},
      {"/a-b_c.d/v+1:x@y%z,w", "/a-b_c.d/v+1:x@y%z,w"},
      {"/my tools/vell", "'/my tools/vell'"},
      {"/it's/vell", "'/it'\\''s/vell'"},
      {"/$HOME/`x`/\"q\"/*", "'/$HOME/`x`/\"q\"/*'"},
      {"a=b", "'a=b'"},
      {"~/v", "'~/v'"},
      {"", "''"},
  };
  for (const auto& c : cases) {
    std::string word = common::console::shell_word(c.text);
    EXPECT_EQ(word, c.word);
    auto r = testing_support::run({"/bin/sh", "-c", "printf %s " + word});
    EXPECT_EQ(r.status, 0) << word;
    EXPECT_EQ(r.out, c.text) << word;
  }
}

}  // namespace
