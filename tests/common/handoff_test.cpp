/*
 * Follows the path from the manifest of installed plugins to the executable that a running vell
 * may hand over to. The table tests pass values straight to the parsing and path comparison
 * functions. The fixture tests build a manifest and executables in a temporary folder and point
 * the environment at it, so that handoff_available does the whole lookup. The last test runs the
 * real binary and checks that a poll survives the handover.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "common/handoff.h"
#include "common/proc.h"
#include "support/run.h"
#include "support/temp_dir.h"

namespace handoff_test {

using namespace common::handoff;
using common::json::Json;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::write_file;
namespace fs = std::filesystem;

TEST(Handoff, ConstantsAndEnvKeys) {
  EXPECT_STREQ(HANDOFF_CHILD_ENV, "VELL_HANDOFF_CHILD");
  EXPECT_STREQ(UNDER_WRAPPER_ENV, "VELL_UNDER_WRAPPER");
  EXPECT_STREQ(WRAPPER_HANDOFF_ENV, "ZEK_WRAPPER_HANDOFF");
  EXPECT_STREQ(TRAMPOLINE_GUARD_ENV, "ZEK_TRAMPOLINE_GUARD");
  EXPECT_TRUE(env_key_eq("ZEK_WRAPPER_HANDOFF", "ZEK_WRAPPER_HANDOFF"));
  // The comparison respects case, as names of environment variables do on Linux.
  EXPECT_FALSE(env_key_eq("ZEK_WRAPPER_HANDOFF", "zek_wrapper_handoff"));
}

TEST(Handoff, ExtractInstallPath) {
  // Of the two entries /a and /b the first one wins. A missing plugin, an empty list, an entry
  // without a path or a wrong type at some level gives nullopt, not an error.
  struct Case {
    const char* manifest;
    std::optional<std::string> path;
  } cases[] = {
      {R"({"version":2,"plugins":{"zek@tessary":[{"installPath":"/path/to/zek","version":"1.8.5"}]}})",
       "/path/to/zek"},
      {R"({"plugins":{"zek@tessary":[{"installPath":"/a"},{"installPath":"/b"}]}})", "/a"},
      {R"({"version":2,"plugins":{"zek@tessary":[]}})", std::nullopt},
      {R"({"version":2,"plugins":{"other@tessary":[{"installPath":"/x"}]}})", std::nullopt},
      {R"({"version":2,"plugins":"not an object"})", std::nullopt},
      {R"({"version":2,"plugins":{"zek@tessary":[{"version":"1.8.5"}]}})", std::nullopt},
      {R"({"plugins":{"zek@tessary":[{"installPath":7}]}})", std::nullopt},
      {R"({"plugins":{"zek@tessary":{"installPath":"/x"}}})", std::nullopt},
      {R"({"plugins":{"zek@tessary":["/x"]}})", std::nullopt},
      {R"([1,2])", std::nullopt},
  };
  for (const auto& c : cases) {
    // The answer views into the document, which must outlive it.
    const Json manifest = Json::parse(c.manifest);
    auto got = extract_install_path(manifest);
    // The view is copied into a string, so that present and absent answers compare with the
    // expected optional in one step.
    EXPECT_EQ(got ? std::optional<std::string>(std::string(*got)) : std::nullopt, c.path)
        << c.manifest;
  }
}

TEST(Handoff, IsSameFile) {
  TempDir dir;
  write_file(dir / "bin" / "vell", "x");
  // The link has a different name from its target, so no cleanup of the path text can match the
  // two; only the file system can.
  fs::create_symlink(dir / "bin" / "vell", dir / "link");
  std::string real = (dir / "bin" / "vell").string();
  // Paths that do not exist are still matched by their cleaned spelling: /some//path/./vell equals
  // /some/path/vell, while a difference in case or a missing leading slash keeps two paths apart.
  struct Case {
    std::string a, b;
    bool same;
  } cases[] = {
      {"/some/path/vell", "/some/path/vell", true},
      {"/some//path/./vell", "/some/path/vell", true},
      {"/nonexistent/a/vell", "/nonexistent/b/vell", false},
      {"/Some/path/vell", "/some/path/vell", false},
      {"some/path/vell", "/some/path/vell", false},
      {real, (dir / "bin" / "." / "vell").string(), true},
      {real, (dir / "bin" / ".." / "bin" / "vell").string(), true},
      {real, (dir / "link").string(), true},
      {real, (dir / "bin" / "other").string(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_same_file(c.a, c.b), c.same) << c.a << " " << c.b;
}

class HandoffManifest : public testing::Test {
 protected:
  HandoffManifest() : config_("CLAUDE_CONFIG_DIR", (dir_ / "config").c_str()) {}
  // The install path goes into the JSON unescaped, so it must hold no quote or backslash.
  void manifest(const std::string& install) {
    write_file(dir_ / "config" / "plugins" / "installed_plugins.json",
               R"({"version":2,"plugins":{"zek@tessary":[{"installPath":")" + install +
                   R"(","version":"1.11.0"}]}})");
  }
  // Returns the full path of the file, while the manifest takes the folder that holds it. The mode
  // is set by chmod after writing, so the umask cannot change it.
  fs::path executable(const std::string& folder, mode_t mode = 0755) {
    fs::path p = dir_ / folder / "vell";
    write_file(p, "#!/bin/sh\n");
    ::chmod(p.c_str(), mode);
    return p;
  }
  // Must stay declared before config_: members are built in this order, and config_ takes its
  // value from this folder.
  TempDir dir_;
  ScopedEnv config_;
};

TEST_F(HandoffManifest, OffersOnlyAnotherRegularExecutable) {
  EXPECT_EQ(handoff_available(), std::nullopt);  // no manifest
  auto good = executable("1.12.0");
  manifest((dir_ / "1.12.0").string());
  EXPECT_EQ(handoff_available(), good);

  // The good executable stays on disk from here on, so each nullopt below comes from what the
  // manifest says. Mode 0644 leaves a regular file that lacks only the execute bits.
  executable("plain", 0644);
  manifest((dir_ / "plain").string());
  EXPECT_EQ(handoff_available(), std::nullopt);

  // A folder normally has execute bits too, so a check of permissions alone would let this one
  // through.
  fs::create_directories(dir_ / "folder" / "vell");
  manifest((dir_ / "folder").string());
  EXPECT_EQ(handoff_available(), std::nullopt);

  manifest("relative/1.12.0");
  EXPECT_EQ(handoff_available(), std::nullopt);

  // The running executable itself, reached through a link, is never offered.
  fs::create_directories(dir_ / "self");
  fs::create_symlink(*common::proc::running_executable(), dir_ / "self" / "vell");
  manifest((dir_ / "self").string());
  EXPECT_EQ(handoff_available(), std::nullopt);

  write_file(dir_ / "config" / "plugins" / "installed_plugins.json", "{not json");
  EXPECT_EQ(handoff_available(), std::nullopt);
}

TEST_F(HandoffManifest, DefaultConfigIsHomeClaude) {
  // Takes the place of the value the fixture set, so that the lookup falls back to .claude under
  // HOME.
  ScopedEnv unset("CLAUDE_CONFIG_DIR", "");
  ScopedEnv home("HOME", dir_.path().c_str());
  // Checked before the manifest is written: the path does not depend on the file being there.
  EXPECT_EQ(manifest_path(), dir_ / ".claude" / "plugins" / "installed_plugins.json");
  auto good = executable("v2");
  write_file(dir_ / ".claude" / "plugins" / "installed_plugins.json",
             R"({"plugins":{"zek@tessary":[{"installPath":")" + (dir_ / "v2").string() + R"("}]}})");
  EXPECT_EQ(handoff_available(), good);
}

// A `poll --once` that meets a newer install hands over and still returns
// after one delivery, as its caller expects.
TEST(HandoffPoll, OncePollHandsOverAndStillReturns) {
  testing_support::FreshHome home{"home"};
  const TempDir& dir = home.folder();
  fs::create_directories(dir / "v2");
  // A real copy, not a link: a link would lead back to the running executable, which is never
  // offered.
  fs::copy_file(testing_support::vell_binary(), dir / "v2" / "vell");
  testing_support::RunOptions options;
  options.env["CLAUDE_CONFIG_DIR"] = (dir / "config").string();
  options.env["VELL_SESSION_ID"] = std::nullopt;
  options.env["VELL_HANDOFF_CHILD"] = std::nullopt;
  // Bounds each run, so a poll that forgot --once in the handover shows up as timed_out instead of
  // hanging the test.
  options.timeout = std::chrono::seconds(20);
  ASSERT_EQ(testing_support::run_vell({"setup", "me"}, options).status, 0);
  // Written only after setup, so the newer install is first on offer to the commands that follow.
  write_file(dir / "config" / "plugins" / "installed_plugins.json",
             R"({"version":2,"plugins":{"zek@tessary":[{"installPath":")" + (dir / "v2").string() +
                 R"(","version":"99.0.0"}]}})");

  options.stdin_text = "waiting for you";
  // Sent before the poll starts, so the message is already waiting and one delivery is enough to
  // end it.
  ASSERT_EQ(testing_support::run_vell({"send", "me", "other"}, options).status, 0);
  options.stdin_text.clear();
  auto with_message = testing_support::run_vell({"poll", "me", "--once", "--timeout", "300"}, options);
  EXPECT_FALSE(with_message.timed_out);
  EXPECT_EQ(with_message.status, 0) << with_message.err;
  EXPECT_NE(with_message.out.find("waiting for you"), std::string::npos) << with_message.out;
}

}  // namespace handoff_test
