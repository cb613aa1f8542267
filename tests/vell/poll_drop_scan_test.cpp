/*
 * Checks how drop files are found under a directory's .claude folder and how a caller that scans
 * again and again is told of each one once. The scan looks for files named after an agent id, and
 * the dedupe step compares a scan's result with a set of paths that the caller keeps between
 * calls. That set follows the latest scan and is no lasting history, so a file that goes away and
 * comes back is reported again.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "support/temp_dir.h"
#include "vell/poll/drop_scan.h"

namespace poll_drop_scan_test {

using namespace vell::poll;
using testing_support::TempDir;
using testing_support::write_file;

TEST(PollDrops, Scan) {
  TempDir dir;
  EXPECT_TRUE(scan_drop_files(dir.path(), "agent7").empty());
  write_file(dir / ".claude/agent7-commune.md", "update");
  auto one = scan_drop_files(dir.path(), "agent7");
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].kind, "commune");
  EXPECT_TRUE(one[0].path.ends_with("/.claude/agent7-commune.md")) << one[0].path;
  // The body is empty on purpose: a drop counts by being there, not by what it holds.
  write_file(dir / ".claude/agent7-signoff.md", "");
  auto both = scan_drop_files(dir.path(), "agent7");
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[0].kind, "commune");
  EXPECT_EQ(both[1].kind, "signoff");
  EXPECT_TRUE(both[1].path.ends_with("/.claude/agent7-signoff.md"));
  // Paths come out with forward slashes and without the Windows long-path prefix.
  for (const auto& d : both) {
    EXPECT_EQ(d.path.find('\\'), std::string::npos);
    EXPECT_FALSE(d.path.starts_with("//?/"));
  }
  std::filesystem::remove(dir / ".claude/agent7-commune.md");
  auto signoff = scan_drop_files(dir.path(), "agent7");
  ASSERT_EQ(signoff.size(), 1u);
  EXPECT_EQ(signoff[0].kind, "signoff");
  EXPECT_TRUE(scan_drop_files(dir.path(), "other").empty());
  // A link, a FIFO or (as root can make one) another user's file by the
  // name is passed over.
  write_file(dir / "elsewhere.md", "x");
  // The link's target is an existing regular file, so a scan that followed links would report it.
  std::filesystem::create_symlink(dir / "elsewhere.md", dir / ".claude/l-commune.md");
  ASSERT_EQ(::mkfifo((dir / ".claude/f-commune.md").c_str(), 0600), 0);
  EXPECT_TRUE(scan_drop_files(dir.path(), "l").empty());
  EXPECT_TRUE(scan_drop_files(dir.path(), "f").empty());
  // Only root can give a file away, so other users skip this part.
  if (::geteuid() == 0) {
    write_file(dir / ".claude/o-commune.md", "theirs");
    ASSERT_EQ(::chown((dir / ".claude/o-commune.md").c_str(), 65534, 65534), 0);
    EXPECT_TRUE(scan_drop_files(dir.path(), "o").empty());
  }
}

TEST(PollDrops, Dedupe) {
  std::set<std::string> seen;
  Drop c{"commune", "/w/.claude/a-commune.md"}, s{"signoff", "/w/.claude/a-signoff.md"};
  EXPECT_EQ(dedupe_drops(seen, {c, s}), (std::vector<Drop>{c, s}));
  EXPECT_EQ(seen.size(), 2u);
  seen.clear();
  EXPECT_EQ(dedupe_drops(seen, {c}), std::vector<Drop>{c});
  EXPECT_TRUE(dedupe_drops(seen, {c}).empty());
  EXPECT_TRUE(seen.contains(c.path));
  // An empty scan takes c's path out of the set, which is why the same drop counts as new in the
  // next call.
  EXPECT_TRUE(dedupe_drops(seen, {}).empty());
  EXPECT_FALSE(seen.contains(c.path));
  EXPECT_EQ(dedupe_drops(seen, {c}), std::vector<Drop>{c});
  EXPECT_TRUE(dedupe_drops(seen, {c}).empty());
}

}  // namespace poll_drop_scan_test
