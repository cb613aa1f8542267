// The version trampoline over an installed plugin tree, run by the real
// binary from an older version folder while another process of that same
// executable keeps running.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/child.h"
#include "support/run.h"
#include "support/temp_dir.h"

namespace {

using testing_support::read_file;
using testing_support::RunOptions;
using testing_support::TempDir;
using testing_support::write_file;
namespace fs = std::filesystem;

// A failed stat is recorded as a test failure and leaves the fields zero; the caller goes on.
struct stat stat_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st;
}

// Builds a plugin tree where 1.10.0 is the one valid upgrade for 1.9.0. The other folders are
// decoys that sort higher or look like versions, and picking any of them would show in the upgrade
// line on stderr.
class Trampoline : public testing::Test {
 protected:
  Trampoline() {
    plugin_ = dir_.path() / "plugins" / "zek";
    install("1.9.0");
    // Newer than 1.9.0 only when the parts are compared as numbers; compared as text, 1.10.0 would
    // come first.
    install("1.10.0");
    write_file(plugin_ / "1.10.0" / "hooks" / "hooks.json", "{\"hooks\":{}}");
    write_file(plugin_ / "1.10.0" / "commands" / "live.md", "new live");
    write_file(plugin_ / "1.10.0" / "commands" / "added.md", "added");
    write_file(dir_.path() / "elsewhere.md", "not the plugin's");
    // A link among the commands, pointing out of the plugin, which the backfill must not bring
    // along.
    fs::create_symlink(dir_.path() / "elsewhere.md", plugin_ / "1.10.0" / "commands" / "link.md");
    // Older than anything, so that a copy shows in the time it carries.
    struct timespec times[2] = {{1577836800, 0}, {1577836800, 0}};
    ::utimensat(AT_FDCWD, (plugin_ / "1.10.0" / "vell").c_str(), times, 0);
    // A higher version, but the marker file written next takes it out of the choice.
    install("1.11.0");
    write_file(plugin_ / "1.11.0" / ".orphaned_at", "");
    fs::create_directories(plugin_ / "1.12.0");  // no executable
    // None of these names is three plain numbers, so they are passed over although each has an
    // executable and some would rank above 1.10.0.
    for (const char* not_version : {"1.2", "1.2.3-beta", "9.9", "9.9.9-beta", "9.9.x"}) {
      install(not_version);
    }
  }

  // Each version gets a copy of the same real binary, so versions differ by folder name and not by
  // what the program does. The version must not be installed yet, since copy_file fails on an
  // existing target.
  void install(const std::string& version) {
    fs::create_directories(plugin_ / version);
    fs::copy_file(testing_support::vell_binary(), plugin_ / version / "vell");
    fs::permissions(plugin_ / version / "vell", fs::perms(0755));
  }

  // Runs the hook from the old folder, as a session that still points at 1.9.0 would. The input's
  // id s2 is what the tests later look for in the environment file.
  testing_support::RunResult start() {
    RunOptions o;
    o.env = {{"CLAUDE_ENV_FILE", (dir_.path() / "claude.env").string()},
             {"CLAUDE_CONFIG_DIR", (dir_.path() / "config").string()}};
    o.stdin_text = R"({"session_id":"s2","source":"resume"})";
    return testing_support::run({(plugin_ / "1.9.0" / "vell").string(), "plugin-session-start"}, o);
  }

  // Declared before dir_, which is a reference into it.
  testing_support::FreshHome home_{"home"};
  const TempDir& dir_ = home_.folder();
  fs::path plugin_;
};

// Builds of one release assembled apart carry a stamp, which Claude Code
// writes into their folders' names: the later stamp is the newer build.
TEST_F(Trampoline, TheLaterStampedBuildIsNewer) {
  install("1.10.0-20261218010203");
  install("1.10.0-20261218020304");
  // The latest stamp of the three, but marked as orphaned, so the answer has to be the middle one.
  // That one must also beat the plain 1.10.0 without a stamp.
  install("1.10.0-20261218030405");
  write_file(plugin_ / "1.10.0-20261218030405" / ".orphaned_at", "");
  auto r = start();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("[vell] version trampoline: upgrading from 1.9.0 to 1.10.0-20261218020304\n"),
            std::string::npos)
      << r.err;
}

TEST_F(Trampoline, UpgradesAndBackfillsUnderARunningProcess) {
  // Lines left by an earlier start: the VELL and LIVE paths are out of date, and the session line
  // ends in a carriage return.
  write_file(dir_.path() / "claude.env",
             "export VELL=\"/old/vell\"\nexport LIVE=\"/old/vell live\"\n"
             "export VELL_SESSION_ID=\"s1\"\r\n");
  write_file(plugin_ / "1.9.0" / "commands" / "live.md", "old live");
  write_file(plugin_ / "1.9.0" / "commands" / "dropped.md", "dropped later");
  // Edited in place: the same size and time as the newer one, another text.
  write_file(plugin_ / "1.9.0" / "commands" / "same.md", "v1");
  write_file(plugin_ / "1.10.0" / "commands" / "same.md", "v2");
  // Both copies get one fixed time, and v1 and v2 have the same length, so only a comparison of
  // the contents can tell that the old one needs replacing.
  struct timespec fixed[2] = {{1714867200, 0}, {1714867200, 0}};
  for (const char* v : {"1.9.0", "1.10.0"}) {
    ::utimensat(AT_FDCWD, (plugin_ / v / "commands" / "same.md").c_str(), fixed, 0);
  }
  // Keeps the old executable in use during the upgrade. It has its own process group and no shared
  // output, so that it cannot hold up the start under test.
  auto keeper = testing_support::Child::start(
      {(plugin_ / "1.9.0" / "vell").string(), "poll", "keeper"},
      {.stdin_file = "/dev/null",
       .out = testing_support::Output::Null,
       .err = testing_support::Output::Null,
       .own_group = true});
  ASSERT_TRUE(keeper);

  auto r = start();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("[vell] version trampoline: upgrading from 1.9.0 to 1.10.0\n"),
            std::string::npos)
      << r.err;
  // Nothing about the backfill is printed when it succeeds; the checks on the files below show
  // that it happened.
  EXPECT_EQ(r.err.find("backfill"), std::string::npos) << r.err;

  std::string vell = (plugin_ / "1.10.0" / "vell").string();
  std::string lines = "export VELL=\"" + vell + "\"\nexport LIVE=\"" + vell + " live\"\n";
  // The stale paths are rewritten where they stood, the s1 line stays but loses its carriage
  // return, and the new start's own lines follow at the end.
  EXPECT_EQ(read_file(dir_.path() / "claude.env"),
            lines + "export VELL_SESSION_ID=\"s1\"\n" + lines + "export VELL_SESSION_ID=\"s2\"\n");

  auto copied = stat_of(plugin_ / "1.9.0" / "vell");
  auto source = stat_of(plugin_ / "1.10.0" / "vell");
  EXPECT_EQ(copied.st_mode & 07777, 0755u);
  EXPECT_EQ(copied.st_size, source.st_size);
  // Both folders began with the same binary, so equal sizes prove little. The old time that the
  // fixture gave the 1.10.0 executable is what shows that this one was copied from there.
  EXPECT_EQ(copied.st_mtim.tv_sec, source.st_mtim.tv_sec);
  EXPECT_EQ(read_file(plugin_ / "1.9.0" / "hooks" / "hooks.json"), "{\"hooks\":{}}");
  // The slash commands come along; a link in their folder does not, and a
  // command only the old version has stays.
  EXPECT_EQ(read_file(plugin_ / "1.9.0" / "commands" / "live.md"), "new live");
  EXPECT_EQ(read_file(plugin_ / "1.9.0" / "commands" / "added.md"), "added");
  EXPECT_EQ(read_file(plugin_ / "1.9.0" / "commands" / "dropped.md"), "dropped later");
  EXPECT_EQ(read_file(plugin_ / "1.9.0" / "commands" / "same.md"), "v2");
  // Looks at the link itself: a plain exists follows links and would miss one that leads nowhere.
  EXPECT_FALSE(fs::exists(fs::symlink_status(plugin_ / "1.9.0" / "commands" / "link.md")));
  // Exactly vell, hooks and commands: a temporary file left by the copying would make it four.
  EXPECT_EQ(std::distance(fs::directory_iterator(plugin_ / "1.9.0"), fs::directory_iterator()), 3);

  // The old executable's process never noticed.
  EXPECT_TRUE(keeper.running());
  keeper.kill();
  (void)keeper.wait();

  // The next start from the old folder finds everything in place.
  auto hooks_before = stat_of(plugin_ / "1.9.0" / "hooks" / "hooks.json");
  auto same_before = stat_of(plugin_ / "1.9.0" / "commands" / "same.md");
  auto again = start();
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.err.find("backfill"), std::string::npos) << again.err;
  // An unchanged inode means the second start did not replace the file again. The same is checked
  // for the hooks and for the command whose size and time once hid a difference.
  EXPECT_EQ(stat_of(plugin_ / "1.9.0" / "vell").st_ino, copied.st_ino);
  EXPECT_EQ(stat_of(plugin_ / "1.9.0" / "hooks" / "hooks.json").st_ino, hooks_before.st_ino);
  EXPECT_EQ(stat_of(plugin_ / "1.9.0" / "commands" / "same.md").st_ino, same_before.st_ino);
}

TEST_F(Trampoline, NothingNewerNothingDone) {
  // What is left above 1.9.0 is orphaned, has no executable or is not named as a version, so none
  // of it may trigger an upgrade.
  fs::remove_all(plugin_ / "1.10.0");
  write_file(dir_.path() / "claude.env", "");
  auto before = stat_of(plugin_ / "1.9.0" / "vell");
  auto r = start();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err.find("trampoline"), std::string::npos) << r.err;
  std::string vell = (plugin_ / "1.9.0" / "vell").string();
  // Into an empty environment file go just the running version's own paths and the session id.
  EXPECT_EQ(read_file(dir_.path() / "claude.env"),
            "export VELL=\"" + vell + "\"\nexport LIVE=\"" + vell +
                " live\"\nexport VELL_SESSION_ID=\"s2\"\n");
  EXPECT_EQ(stat_of(plugin_ / "1.9.0" / "vell").st_ino, before.st_ino);
  // Without a newer version there is no source to backfill from, so the hooks folder is not made.
  EXPECT_FALSE(fs::exists(plugin_ / "1.9.0" / "hooks"));
}

}  // namespace
