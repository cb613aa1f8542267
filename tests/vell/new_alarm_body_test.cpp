#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "vell/new_alarm.h"

namespace new_alarm_body_test {

using namespace vell::new_alarm;
using testing_support::TempDir;
using testing_support::write_file;

TEST(AlarmBody, WordsWinOverFile) {
  TempDir dir;
  auto never = dir / "missing.txt";
  EXPECT_EQ(resolve_body({"hello", "world"}, never), "hello world");
  EXPECT_EQ(resolve_body({" lead", "trail "}, std::nullopt), " lead trail ");
}

TEST(AlarmBody, FromFile) {
  TempDir dir;
  struct Case {
    std::string contents;
    std::expected<std::string, std::string> body;
  };
  auto file = dir / "m.txt";
  const std::string empty_error = "NEW-ALARM-INVALID: message file " + file.string() + " is empty";
  const Case cases[] = {
      {"from file\n", "from file"},
      {"two\nlines\r\n\n", "two\nlines"},
      {"  blanks  ", "  blanks  "},
      {"\n\r\n", std::unexpected(empty_error)},
      {"", std::unexpected(empty_error)},
      {"bad \xFF utf8", std::unexpected("NEW-ALARM-INVALID: cannot read message file " +
                                        file.string() + ": not valid UTF-8")},
  };
  for (const auto& c : cases) {
    write_file(file, c.contents);
    EXPECT_EQ(resolve_body({"  ", ""}, file), c.body) << c.contents;
  }
}

TEST(AlarmBody, UnreadableFile) {
  TempDir dir;
  auto missing = dir / "nope.txt";
  EXPECT_EQ(resolve_body({}, missing),
            std::unexpected("NEW-ALARM-INVALID: cannot read message file " + missing.string() +
                            ": No such file or directory"));
}

TEST(AlarmBody, MsysMangled) {
  for (const char* yes : {"/usr/local/bin/foo", "/mingw64/bin/bar", "/c/Users/x",
                          "C:/Program Files/Git/gsd-plan-phase 19", "D:/Program Files/Git/foo",
                          "C:/Users/me/gsd-audit-uat", "C:/tmp/zek:live-foo", "  /usr/x",
                          "c:/x/CLAUDE/y"}) {
    EXPECT_TRUE(is_msys_mangled(yes)) << yes;
  }
  for (const char* no : {"Check if CI pipeline finished", "Review PR #42 before EOD",
                         "/gsd-plan-phase 19 --research", "//gsd-plan-phase 19", "C:\\Users\\x",
                         "C:/Users/plain", ""}) {
    EXPECT_FALSE(is_msys_mangled(no)) << no;
  }
}

}  // namespace new_alarm_body_test
