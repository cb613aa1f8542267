/*
 * Checks how a session start carries the VELL path from the shell environment file into the VELL
 * and LIVE entries of the env object in settings.json. The plain tests feed text and JSON straight
 * to the parsing, merging and number checks. The fixture tests point the environment variables at
 * a temporary folder, run the whole sync there and judge it by its exact stderr line and by what
 * became of the file. The rule behind them is that a file is either replaced with complete new
 * text or left as it was, and that a repeated run writes nothing.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "live/session_start.h"
#include "support/child.h"
#include "support/temp_dir.h"

namespace session_start_settings_sync_test {

using namespace live::session_start;
using common::json::Json;
using testing_support::read_file;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::write_file;
namespace fs = std::filesystem;

// The last complete line wins: after /old/path/vell a later /new/path/vell is the answer, while a
// later line without its closing quote does not cancel an earlier good one. An indented export is
// not taken, VELL_SESSION_ID is not mistaken for VELL, and a carriage return at the line's end
// stays out of the value.
TEST(SettingsSync, ParseVellFromEnvFile) {
  struct Case {
    std::string text;
    std::optional<std::string> vell;
  } cases[] = {
      {"export VELL=\"/old/path/vell\"\nexport LIVE=\"/old/path/vell live\"\n"
       "export VELL=\"/new/path/vell\"\n",
       "/new/path/vell"},
      {"export VELL_SESSION_ID=\"abc\"\n", std::nullopt},
      {"export VELL=\"/crlf/vell\"\r\nexport LIVE=\"/crlf/vell live\"\r\n", "/crlf/vell"},
      {"export VELL=\"/no/end/quote\n", std::nullopt},
      {"export VELL=\"/a\"\nexport VELL=\"/broken\n", "/a"},
      {"export LIVE=\"/x live\"\n  export VELL=\"/indented\"\n", std::nullopt},
      {"export VELL=\"/last/no/newline\"", "/last/no/newline"},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_vell_from_env_file(c.text), c.vell) << c.text;
}

TEST(SettingsSync, ComputeUpdate) {
  // Comparing the dumped text checks key order and nesting along with the values. A nullopt means
  // there is nothing to write, because both values already match or because the document is not an
  // object.
  auto pretty = [](const char* settings) -> std::optional<std::string> {
    auto updated = compute_settings_update(Json::parse(settings), "NEW", "NEW live");
    if (!updated) return std::nullopt;
    return updated->dump(2);
  };
  EXPECT_EQ(pretty(R"({"env":{"VELL":"NEW","LIVE":"NEW live"}})"), std::nullopt);
  // The j delimiter is needed because Bash(ls) is followed by a quote: a closing parenthesis and a
  // quote together would end a plain raw string early.
  EXPECT_EQ(pretty(R"j({"permissions":{"allow":["Bash(ls)"]},"env":{"VELL":"OLD","LIVE":"OLD live"}})j"),
            "{\n  \"permissions\": {\n    \"allow\": [\n      \"Bash(ls)\"\n    ]\n  },\n"
            "  \"env\": {\n    \"VELL\": \"NEW\",\n    \"LIVE\": \"NEW live\"\n  }\n}");
  // Without an env object one is added after the existing keys.
  EXPECT_EQ(pretty(R"({"permissions":{"allow":[]}})"),
            "{\n  \"permissions\": {\n    \"allow\": []\n  },\n"
            "  \"env\": {\n    \"VELL\": \"NEW\",\n    \"LIVE\": \"NEW live\"\n  }\n}");
  // An env that is not an object is replaced where it stands, so it still comes before z.
  EXPECT_EQ(pretty(R"({"env":"oops","z":{}})"),
            "{\n  \"env\": {\n    \"VELL\": \"NEW\",\n    \"LIVE\": \"NEW live\"\n  },\n  \"z\": {}\n}");
  EXPECT_EQ(pretty(R"({"env":{"VELL":"NEW"}})"),
            "{\n  \"env\": {\n    \"VELL\": \"NEW\",\n    \"LIVE\": \"NEW live\"\n  }\n}");
  // Only the two values change; the user's own A, B and C keep their values and their places
  // around them.
  EXPECT_EQ(pretty(R"({"env":{"A":"1","LIVE":"x","B":"2","VELL":"y","C":"3"}})"),
            "{\n  \"env\": {\n    \"A\": \"1\",\n    \"LIVE\": \"NEW live\",\n    \"B\": \"2\",\n"
            "    \"VELL\": \"NEW\",\n    \"C\": \"3\"\n  }\n}");
  // One wrong value is enough for an update, and a number in place of the string counts as wrong.
  EXPECT_EQ(pretty(R"({"env":{"VELL":7,"LIVE":"NEW live"}})"),
            "{\n  \"env\": {\n    \"VELL\": \"NEW\",\n    \"LIVE\": \"NEW live\"\n  }\n}");
  EXPECT_EQ(pretty("[1,2,3]"), std::nullopt);
  EXPECT_EQ(pretty("\"text\""), std::nullopt);
}

class SettingsSyncFile : public testing::Test {
 protected:
  // The initializers use dir_, which works because members are built in the order they are
  // declared. The config folder is made but settings.json is not, so each test sets up the file it
  // starts from.
  SettingsSyncFile()
      : env_file_("CLAUDE_ENV_FILE", (dir_ / "claude.env").c_str()),
        config_("CLAUDE_CONFIG_DIR", (dir_ / "config").c_str()) {
    write_file(dir_ / "claude.env", "export VELL=\"/new/vell\"\nexport LIVE=\"/new/vell live\"\n");
    fs::create_directories(dir_ / "config");
  }
  fs::path settings() const { return dir_ / "config" / "settings.json"; }
  // Returns only what this one sync printed, so an empty string means that it reported nothing.
  std::string sync() {
    testing::internal::CaptureStderr();
    sync_settings_json();
    return testing::internal::GetCapturedStderr();
  }
  // Must stay the first member: both variables below are given paths inside it, and it is
  // destroyed after they are restored.
  TempDir dir_;
  ScopedEnv env_file_;
  ScopedEnv config_;
};

constexpr const char* kSynced =
    "[vell] synced settings.json env: VELL=/new/vell LIVE=/new/vell live\n";
// What a file holding just the theme becomes: env appended, two-space indent and no newline at the
// end.
constexpr const char* kSyncedText =
    "{\n  \"theme\": \"dark\",\n  \"env\": {\n    \"VELL\": \"/new/vell\",\n"
    "    \"LIVE\": \"/new/vell live\"\n  }\n}";

TEST_F(SettingsSyncFile, WritesOnceKeepingModeAndTime) {
  write_file(settings(), R"({"theme":"dark"})");
  ::chmod(settings().c_str(), 0600);
  EXPECT_EQ(sync(), kSynced);
  EXPECT_EQ(read_file(settings()), kSyncedText);
  struct stat first {};
  ASSERT_EQ(::stat(settings().c_str(), &first), 0);
  // The mask drops the file type and leaves the permission bits. A new file would otherwise get
  // its mode from the umask instead of the 0600 set above.
  EXPECT_EQ(first.st_mode & 07777, 0600u);

  // Now both values match and nothing may be written: the same inode rules out a replacement by a
  // new file, the same modification time a rewrite in place.
  EXPECT_EQ(sync(), "");
  struct stat second {};
  ASSERT_EQ(::stat(settings().c_str(), &second), 0);
  EXPECT_EQ(second.st_ino, first.st_ino);
  EXPECT_EQ(second.st_mtim.tv_nsec, first.st_mtim.tv_nsec);
  EXPECT_EQ(second.st_mtim.tv_sec, first.st_mtim.tv_sec);
  // Nothing is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "config"), fs::directory_iterator()), 1);
}

TEST_F(SettingsSyncFile, SymlinkStaysALink) {
  write_file(dir_ / "dotfiles" / "settings.json", R"({"theme":"dark"})");
  ::chmod((dir_ / "dotfiles" / "settings.json").c_str(), 0640);
  fs::create_symlink(dir_ / "dotfiles" / "settings.json", settings());
  EXPECT_EQ(sync(), kSynced);
  // Renaming a new file over the link's own path would turn it into a plain file, so the text has
  // to land at the target, which keeps its mode 0640.
  EXPECT_TRUE(fs::is_symlink(settings()));
  EXPECT_EQ(read_file(dir_ / "dotfiles" / "settings.json"), kSyncedText);
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "dotfiles" / "settings.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(SettingsSyncFile, Refusals) {
  // A missing file is reported but not created.
  EXPECT_EQ(sync(), "[vell] settings.json sync: file missing, skipping\n");
  EXPECT_FALSE(fs::exists(settings()));

  // Valid JSON that is not an object gets the same note as cut-off text, and so does a repeated
  // key, since writing it back would drop one of the two values.
  for (const char* bad : {"[1, 2, 3]", "\"text\"", "{\"env\":", "{\"a\":1,\"a\":2}"}) {
    write_file(settings(), bad);
    EXPECT_EQ(sync(), "[vell] settings.json sync: malformed JSON, skipping\n") << bad;
    EXPECT_EQ(read_file(settings()), bad);
  }

  // Without a VELL line, or without an environment file, nothing happens.
  write_file(dir_ / "claude.env", "export VELL_SESSION_ID=\"abc\"\n");
  EXPECT_EQ(sync(), "");
  // An empty value counts as no environment file. It hides the fixture's setting until the end of
  // the test.
  ScopedEnv unset("CLAUDE_ENV_FILE", "");
  EXPECT_EQ(sync(), "");
}

// A path that is not UTF-8 would reach the file with a character replaced.
TEST_F(SettingsSyncFile, APathThatIsNotUtf8IsNotWritten) {
  write_file(settings(), R"({"theme":"dark"})");
  write_file(dir_ / "claude.env", "export VELL=\"/new/\xff/vell\"\n");
  // The index counts bytes from zero: the five bytes of /new/ take 0 to 4, so the bad byte is at
  // 5. The error comes while the text is being made, before the file is touched.
  EXPECT_EQ(sync(),
            "[vell] settings.json sync: serialize failed: [json.exception.type_error.316] "
            "invalid UTF-8 byte at index 5: 0xFF\n");
  EXPECT_EQ(read_file(settings()), R"({"theme":"dark"})");
}

TEST_F(SettingsSyncFile, HomeFolder) {
  // With the config folder and USERPROFILE emptied, HOME alone decides where the settings are.
  ScopedEnv no_config("CLAUDE_CONFIG_DIR", "");
  ScopedEnv profile("USERPROFILE", "");
  ScopedEnv home("HOME", (dir_ / "user").c_str());
  EXPECT_EQ(settings_path(), dir_ / "user" / ".claude" / "settings.json");
  write_file(dir_ / "user" / ".claude" / "settings.json", R"({"theme":"dark"})");
  EXPECT_EQ(sync(), kSynced);
  EXPECT_EQ(read_file(dir_ / "user" / ".claude" / "settings.json"), kSyncedText);

  // Laid over the earlier HOME setting; the two are undone in reverse order when the test ends.
  ScopedEnv no_home("HOME", "");
  EXPECT_EQ(sync(), "[vell] settings.json sync: no home dir\n");
}

// What a new file put in its place would not keep is left alone, with a
// note: the file keeps its text, inode and owner.
TEST_F(SettingsSyncFile, FilesARenameWouldChangeAreLeftAlone) {
  const std::string plain = R"({"theme":"dark"})";
  struct Case {
    std::string name;
    std::string text;
    // Runs after the file is written with mode 0644, to give it the one trait that the sync must
    // refuse.
    std::function<void()> prepare;
    std::string note;
  } cases[] = {
      {"a hard link", plain, [&] { fs::create_hard_link(settings(), dir_ / "other-name"); },
       "hard-linked, skipping"},
      {"read-only", plain, [&] { ::chmod(settings().c_str(), 0444); }, "read-only, skipping"},
      {"a whole number past 64 bits", R"({"n":123456789012345678901234567890})", [] {},
       "a number would not be written back as it stands, skipping"},
      {"an exponent", R"({"n":1e5})", [] {},
       "a number would not be written back as it stands, skipping"},
      {"another user's", plain,
       [&] { ASSERT_EQ(::chown(settings().c_str(), 65534, 65534), 0); },
       "owned by another user, skipping"},
  };
  for (const auto& c : cases) {
    if (c.name == "another user's" && ::geteuid() != 0) continue;  // only root can give it away
    fs::remove(dir_ / "other-name");
    // Removing the file instead of overwriting it gives each case a fresh inode, free of the mode,
    // owner or link count the case before it left.
    fs::remove(settings());
    write_file(settings(), c.text);
    ::chmod(settings().c_str(), 0644);
    c.prepare();
    struct stat before {};
    ASSERT_EQ(::stat(settings().c_str(), &before), 0);
    EXPECT_EQ(sync(), "[vell] settings.json sync: " + c.note + "\n") << c.name;
    EXPECT_EQ(read_file(settings()), c.text) << c.name;
    struct stat after {};
    ASSERT_EQ(::stat(settings().c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << c.name;
    EXPECT_EQ(after.st_uid, before.st_uid) << c.name;
    EXPECT_EQ(after.st_mode, before.st_mode) << c.name;
  }
  // Numbers that come back as written do not stop the sync.
  fs::remove(settings());
  // The value of d is the largest unsigned 64-bit number, 2^64 - 1, the last whole number that
  // still fits. One digit more would put it among the refused ones.
  write_file(settings(), R"({"a":1,"b":-2,"c":1.5,"d":18446744073709551615,"e":0.1})");
  EXPECT_EQ(sync(), kSynced);
  EXPECT_NE(read_file(settings()).find("\"d\": 18446744073709551615,\n  \"e\": 0.1"),
            std::string::npos)
      << read_file(settings());
}

TEST(SettingsSync, NumbersKeepTheirText) {
  // What counts is whether a number parsed and dumped again reads the same. 9007199254740993 is
  // 2^53 + 1, which a double cannot hold, so it passes only as an integer; 1.50 would come back as
  // 1.5. Text that does not parse is false too.
  const std::pair<const char*, bool> cases[] = {
      {R"({"a":[0,-1,2.5,1.0,-0.25,9007199254740993]})", true},
      {R"({"a":1e5})", false},
      {R"({"a":1.50})", false},
      {R"({"a":123456789012345678901234567890})", false},
      {R"({"a":-123456789012345678901234567890})", false},
      {R"({"a":)", false},
  };
  for (const auto& [text, kept] : cases) {
    EXPECT_EQ(common::json::numbers_keep_their_text(text), kept) << text;
  }
}

TEST_F(SettingsSyncFile, ReadOnlyFolderKeepsTheFile) {
  write_file(settings(), R"({"theme":"dark"})");
  ::chmod(settings().c_str(), 0644);
  // Of the user the sync runs as, so that only the folder refuses.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(settings().c_str(), 65534, 65534), 0);
  }
  ::chmod((dir_ / "config").c_str(), 0555);
  ::chmod(dir_.path().c_str(), 0755);
  ::chmod((dir_ / "claude.env").c_str(), 0644);
  // Kept outside the config folder, which is closed to writing, and made writable to anyone
  // because the child may no longer be root when it opens it.
  fs::path err = dir_ / "stderr.txt";
  write_file(err, "");
  ::chmod(err.c_str(), 0666);
  // Root writes anywhere: the sync runs as nobody then.
  auto child = testing_support::Child::fork([&] {
    // The group goes first: once the user id is given up, the process may no longer change its
    // group. The separate exit codes 2 and 3 tell a failed setup from a failed sync.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) return 2;
    if (!std::freopen(err.c_str(), "w", stderr)) return 3;
    sync_settings_json();
    std::fflush(stderr);
    return 0;
  });
  EXPECT_EQ(child.wait_status(), 0);
  ::chmod((dir_ / "config").c_str(), 0755);
  // The file itself is writable by its owner, so the refusal comes from the folder, where the new
  // file would have to be created.
  EXPECT_EQ(read_file(err), "[vell] settings.json sync: write failed: Permission denied\n");
  EXPECT_EQ(read_file(settings()), R"({"theme":"dark"})");
}

}  // namespace session_start_settings_sync_test
