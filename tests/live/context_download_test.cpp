/*
 * Tests what a context download returns and what it changes on disk. The payload joins the agent's
 * memformat, the stamp stored with the context, the stamp of the current folder, a drift
 * directive, the context body and the project notes, leaving out what does not apply. Drop files
 * in the folder's .claude are then folded in: each becomes a section in the context file and in
 * the payload, and is removed once it is stored. The Download tests go through the whole payload,
 * and the Pending tests call the fold directly to check failures, readers and rival writers. The
 * last test covers the markers that silence the directive for an agent and project.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <regex>
#include <thread>

#include "common/tracked.h"
#include "common/vellary/paths.h"
#include "live/context.h"
#include "support/child.h"
#include "support/git_sandbox.h"
#include "support/processes.h"
#include "support/text.h"

namespace {

namespace ctx = live::context;
namespace fs = std::filesystem;
using testing_support::GitSandbox;
using testing_support::InFolder;
using testing_support::read_file;
using testing_support::ScopedEnv;
using testing_support::without_line_ends;
using testing_support::write_file;

// A sandboxed home and a real repository "proj" (branch main, two commits)
// as the working directory of the download.
class Download : public ::testing::Test {
 protected:
  // Both variables are set before the body runs, so tzset already sees UTC and the stamps made
  // later name the machine "box".
  Download() : machine_("COMPUTERNAME", "box"), zone_("TZ", "UTC") {
    ::tzset();
    repo_ = box_ / "proj";
    box_.make_repo(repo_, "first");
    // Git's line feed has to go, because the sha is put into the middle of expected lines.
    first_sha_ = without_line_ends(box_.git(repo_, {"rev-parse", "HEAD"}));
    write_file(repo_ / "f", "x");
    box_.git(repo_, {"add", "f"});
    // The second commit leaves first_sha_ one behind HEAD, which is where a commits_since of "1"
    // comes from.
    box_.git(repo_, {"commit", "-q", "-m", "second"});
    sha_ = without_line_ends(box_.git(repo_, {"rev-parse", "HEAD"}));
    // Entered last, as the folder does not exist until make_repo has run; the optional makes the
    // late start possible.
    in_.emplace(repo_);
  }
  ~Download() override {
    // Leaves the repository while the sandbox that holds it still exists.
    in_.reset();
    ::tzset();
  }
  fs::path agent() const { return common::vellary::agent_worktree_path("a"); }
  // Writes the file directly, without a commit, and replaces whatever context was there.
  void stored(const std::string& head, const std::string& body) {
    write_file(agent() / "live_context.md", head + body);
  }
  // Describes HEAD of the repository. The count is "1" when the stored stamp has first_sha_, and
  // "0" when it has sha_ or when there is no stored stamp.
  std::string current_line(const std::string& since) const {
    return "<current machine=\"box\" project=\"proj\" branch=\"main\" head_sha=\"" + sha_ +
           "\" head_subject=\"second\" commits_since=\"" + since + "\" commits_unpulled=\"0\"/>\n";
  }
  // Carries the older first_sha_, so a context stored with this header is one commit behind
  // whatever its other fields say.
  std::string head(const std::string& machine, const std::string& project,
                   const std::string& branch) const {
    return "---\nmachine: " + machine + "\nproject: " + project + "\nbranch: " + branch +
           "\nhead_sha: " + first_sha_ + "\nhead_subject: first\n---\n";
  }

  GitSandbox box_;
  ScopedEnv machine_;
  ScopedEnv zone_;
  fs::path repo_;
  std::string first_sha_, sha_;
  std::optional<InFolder> in_;
};

TEST_F(Download, DriftDirectiveIsExact) {
  // The exact length catches an edit anywhere in the text, even one that leaves the ending checked
  // next intact.
  EXPECT_EQ(ctx::DRIFT_DIRECTIVE.size(), 472u);
  EXPECT_TRUE(ctx::DRIFT_DIRECTIVE.ends_with("MUST NOT be offered.\n-->\n"));
  EXPECT_EQ(ctx::DRIFT_DIRECTIVE.find("- \"Peek at peer contexts\""), std::string::npos);
}

TEST_F(Download, AllBlocksInOrderThenTheDropMovesIntoTheBody) {
  write_file(agent() / "memformat.xml", "<fmt/>\n");
  stored(head("box", "proj", "old-b"), "## Status\nrunning\n");
  write_file(common::vellary::project_worktree_path("proj") / "a.md", "proj notes\n");
  write_file(repo_ / ".claude" / "a-commune.md", "hello world");
  // This is 2026-01-01T00:00:00 in UTC. The heading shows the time the drop was last written, not
  // the time of the download, so setting it makes the expected section exact.
  struct timespec times[2] = {{1767225600, 0}, {1767225600, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (repo_ / ".claude" / "a-commune.md").c_str(), times, 0), 0);

  const std::string stamp_line = "<psyche-stamp machine=\"box\" project=\"proj\" branch=\"old-b\" "
                                 "head_sha=\"" + first_sha_ + "\" head_subject=\"first\"/>\n";
  // The drop has no final line feed, and the section adds one. The line feed in front belongs to
  // the section too and is stored with it.
  const std::string section = "\n## Pending Commune (written 2026-01-01T00:00:00+00:00)\nhello world\n";
  auto payload = ctx::download_payload("a");
  ASSERT_TRUE(payload);
  // The fold comes after the payload is built, so on this first download the section stands behind
  // the project notes.
  EXPECT_EQ(*payload, "<memformat>\n<fmt/>\n</memformat>\n\n" + stamp_line + current_line("1") +
                          std::string(ctx::DRIFT_DIRECTIVE) + "## Status\nrunning\n" +
                          "<project-context-resolved name=\"proj\"/>\nproj notes\n" + section);
  EXPECT_FALSE(fs::exists(repo_ / ".claude" / "a-commune.md"));
  // The old header stays: a download adds the section but does not stamp the context anew.
  EXPECT_EQ(read_file(agent() / "live_context.md"),
            head("box", "proj", "old-b") + "## Status\nrunning\n" + section);

  // The next download shows the folded section inside the body.
  auto again = ctx::download_payload("a");
  ASSERT_TRUE(again);
  // The section has become part of the body, so it now comes before the project notes. It appears
  // once, since the drop is gone.
  EXPECT_EQ(*again, "<memformat>\n<fmt/>\n</memformat>\n\n" + stamp_line + current_line("1") +
                        std::string(ctx::DRIFT_DIRECTIVE) + "## Status\nrunning\n" + section +
                        "<project-context-resolved name=\"proj\"/>\nproj notes\n");

  // Suppressed: the directive goes, both stamps stay.
  ASSERT_TRUE(ctx::suppress_drift_result("a", "proj"));
  auto quiet = ctx::download_payload("a");
  ASSERT_TRUE(quiet);
  EXPECT_EQ(quiet->find("ATTENTION SELF"), std::string::npos);
  // With the directive left out, the body follows the current stamp directly.
  EXPECT_NE(quiet->find(stamp_line + current_line("1") + "## Status"), std::string::npos);
}

TEST_F(Download, DriftConditions) {
  struct Row {
    std::string head;
    bool drift;
  };
  // Uses the current sha, so that the subject is the only field that differs from the repository.
  const std::string same = "---\nmachine: box\nproject: proj\nbranch: main\nhead_sha: " + sha_ +
                           "\nhead_subject: another subject\n---\n";
  // A stamp from another project is no drift, however much else differs. Within the same project,
  // another machine or branch counts, and a missing branch is a difference too.
  const Row rows[] = {
      {head("box", "proj", "old-b"), true},
      {head("other-host", "proj", "main"), true},  // the same branch, another machine
      {head("box", "other", "old-b"), false},      // another project
      {same, false},                               // only the subject differs
      {"---\nmachine: box\nproject: proj\n---\n", true},  // absent branch differs from "main"
  };
  for (const auto& row : rows) {
    stored(row.head, "b\n");
    auto payload = ctx::download_payload("a");
    ASSERT_TRUE(payload);
    EXPECT_EQ(payload->find("<!-- ATTENTION SELF") != std::string::npos, row.drift) << row.head;
  }
}

TEST_F(Download, PayloadPresenceTable) {
  // Nothing stored: no payload, and nothing was created for the agent.
  EXPECT_FALSE(ctx::download_payload("a"));
  // Neither call may make a worktree for an agent that has nothing stored, as the next check
  // shows.
  EXPECT_FALSE(ctx::download_payload_for_injection("a"));
  EXPECT_FALSE(fs::exists(agent()));

  write_file(agent() / "memformat.xml", "M");
  auto only_memformat = ctx::download_payload("a");
  ASSERT_TRUE(only_memformat);
  // A memformat alone is enough for a payload. Its text gets the missing line feed, so that the
  // closing tag starts a line of its own.
  EXPECT_EQ(*only_memformat, "<memformat>\nM</memformat>\n\n" + current_line("0"));
  fs::remove(agent() / "memformat.xml");

  stored("", "");
  // An empty context file still counts as stored, unlike a missing one, and yields just the
  // current stamp.
  EXPECT_EQ(ctx::download_payload("a"), current_line("0"));
  // The header lacks a subject, so the stamp line leaves that attribute out. Everything else
  // matches the repository, so no directive appears.
  stored("---\nmachine: box\nproject: proj\nbranch: main\nhead_sha: " + sha_ + "\n---\n", "");
  EXPECT_EQ(ctx::download_payload("a"),
            "<psyche-stamp machine=\"box\" project=\"proj\" branch=\"main\" head_sha=\"" + sha_ +
                "\"/>\n" + current_line("0"));

  // A context file that is not UTF-8 is absent.
  stored("", "bad \xff byte\n");
  // The memformat was removed above, so with the context unreadable nothing is left to build a
  // payload from.
  EXPECT_FALSE(ctx::download_payload("a"));
}

TEST_F(Download, InjectionCutsThePulseLog) {
  write_file(agent() / "memformat.xml", "M\n");
  // The cut starts at the heading, even with "(gen2)" behind it, and also takes the blank line
  // before it. The project notes are left out of an injection too.
  stored("", "## Status\nrunning\n\n## Pulse Log (gen2)\npulse one\npulse two\n");
  write_file(common::vellary::project_worktree_path("proj") / "a.md", "cut too\n");
  auto payload = ctx::download_payload_for_injection("a");
  ASSERT_TRUE(payload);
  EXPECT_EQ(*payload, "<memformat>\nM\n</memformat>\n\n" + current_line("0") + "## Status\nrunning\n");
}

TEST_F(Download, InvalidIdsTouchNothing) {
  // With the home gone, anything the calls create there shows up as a new folder.
  fs::remove_all(box_.zek_home());
  for (const char* id : {"a/b", "a.b", "..", "", "../a"}) {
    // Puts a drop where each id would lead, so that an accepted id would have something to fold.
    write_file(repo_ / ".claude" / (std::string(id) + "-commune.md"), "x");
    EXPECT_FALSE(ctx::download_payload(id)) << id;
    EXPECT_FALSE(ctx::download_payload_for_injection(id)) << id;
    fs::remove_all(repo_ / ".claude");
    // For "../a" the path leads out of .claude to this file, which removing .claude does not
    // reach.
    fs::remove(repo_ / "a-commune.md");
  }
  EXPECT_FALSE(fs::exists(box_.zek_home()));
  EXPECT_EQ(box_.git(repo_, {"status", "--porcelain"}), "");
}

TEST_F(Download, OutsideARepositoryTheCountsAreZero) {
  auto plain = box_ / "plain";
  fs::create_directories(plain);
  // Declared after the fixture's own folder change and undone at the end of the test, so the two
  // unwind in reverse order.
  InFolder there(plain);
  stored("", "b\n");
  testing::internal::CaptureStderr();
  auto payload = ctx::download_payload("a");
  testing::internal::GetCapturedStderr();
  // Without a repository the folder's name becomes the project, and branch, sha and subject are
  // left out. The two counts stay, as zeros.
  EXPECT_EQ(payload, "<current machine=\"box\" project=\"plain\" commits_since=\"0\" "
                     "commits_unpulled=\"0\"/>\nb\n");
}

class Pending : public Download {};

TEST_F(Pending, SectionsAndSeparators) {
  // No drop: nothing happens, nothing is created.
  std::string payload = "p";
  // False means that no section was added, and the payload must then be untouched.
  EXPECT_FALSE(ctx::append_pending_sections(payload, repo_, "a"));
  EXPECT_EQ(payload, "p");
  EXPECT_FALSE(fs::exists(agent() / "live_context.md"));

  struct Row {
    std::string before;
    std::string commune, signoff;  // "" = no drop
    std::string payload_prefix;    // what precedes the first heading
  };
  // Each section starts with a line feed of its own. A payload that does not end in one gets
  // another first, so "abc" becomes "abc\n\n## ...", while an empty payload gets none and
  // "</memformat>\n\n" ends up with three in a row.
  const Row rows[] = {
      {"", "x\n", "", "\n## Pending Commune (written "},
      {"abc", "x", "", "abc\n\n## Pending Commune (written "},
      {"</memformat>\n\n", "x", "", "</memformat>\n\n\n## Pending Commune (written "},
      {"", "", "signoff only\n", "\n## Pending Signoff (written "},
  };
  for (const auto& row : rows) {
    // Starts each row from a fresh context, or the sections of earlier rows would still be in the
    // file.
    fs::remove_all(agent());
    write_file(agent() / "live_context.md", "# baseline\nprior state\n");
    if (!row.commune.empty()) write_file(repo_ / ".claude" / "a-commune.md", row.commune);
    if (!row.signoff.empty()) write_file(repo_ / ".claude" / "a-signoff.md", row.signoff);
    std::string p = row.before;
    EXPECT_TRUE(ctx::append_pending_sections(p, repo_, "a"));
    EXPECT_TRUE(p.starts_with(row.payload_prefix)) << p;
    // A drop written as "x" and one written as "x\n" both end in exactly one line feed.
    EXPECT_TRUE(p.ends_with("\n" + (row.commune.empty() ? std::string("signoff only\n") : "x\n")));
    auto file = read_file(agent() / "live_context.md");
    EXPECT_TRUE(file.starts_with("# baseline\nprior state\n\n## Pending ")) << file;
    // From the line feed before the heading onward, payload and file must hold the same bytes, the
    // written time included.
    EXPECT_TRUE(file.ends_with(p.substr(p.find("\n## Pending")))) << file;
    EXPECT_EQ(p.find("Pending Signoff") == std::string::npos, row.signoff.empty());
    EXPECT_FALSE(fs::exists(repo_ / ".claude" / "a-commune.md"));
    EXPECT_FALSE(fs::exists(repo_ / ".claude" / "a-signoff.md"));
  }

  // Both: commune first, in the payload and on disk.
  fs::remove_all(agent());
  write_file(repo_ / ".claude" / "a-commune.md", "C\n");
  write_file(repo_ / ".claude" / "a-signoff.md", "S\n");
  std::string both;
  EXPECT_TRUE(ctx::append_pending_sections(both, repo_, "a"));
  EXPECT_LT(both.find("Pending Commune"), both.find("Pending Signoff"));
  auto file = read_file(agent() / "live_context.md");
  EXPECT_LT(file.find("Pending Commune"), file.find("Pending Signoff"));
  EXPECT_TRUE(std::regex_search(both, std::regex(R"(\(written \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d\)\nC\n)")));
}

TEST_F(Pending, AFailedAppendKeepsTheDrop) {
  // A folder at the path of the context file makes storing fail for both drops.
  fs::create_directories(agent() / "live_context.md");  // cannot be opened for appending
  write_file(repo_ / ".claude" / "a-commune.md", "keep me\n");
  write_file(repo_ / ".claude" / "a-signoff.md", "S\n");
  std::string payload = "p\n";
  testing::internal::CaptureStderr();
  // The signoff is still tried after the commune has failed, so the captured text holds a warning
  // for each.
  EXPECT_FALSE(ctx::append_pending_sections(payload, repo_, "a"));
  std::string err = testing::internal::GetCapturedStderr();
  // A section that was not stored is not shown either. It would otherwise appear now and once more
  // when the retained drop is folded later.
  EXPECT_EQ(payload, "p\n");
  EXPECT_EQ(read_file(repo_ / ".claude" / "a-commune.md"), "keep me\n");
  EXPECT_TRUE(fs::exists(repo_ / ".claude" / "a-signoff.md"));
  EXPECT_NE(err.find("\x1b[31m\xE2\x9A\xA0 psyche-download: failed to append pending commune for a to " +
                     (agent() / "live_context.md").string() + ": "),
            std::string::npos)
      << err;
  EXPECT_NE(err.find(" (drop file retained for retry)\x1b[0m\n"), std::string::npos) << err;
  EXPECT_NE(err.find("pending signoff for a"), std::string::npos) << err;
}

TEST_F(Pending, OnlyARegularDropFileIsRead) {
  write_file(box_ / "secret", "private key\n");
  fs::create_directories(repo_ / ".claude");
  // Following the link would copy a file from outside .claude into the context and the payload.
  fs::create_symlink(box_ / "secret", repo_ / ".claude" / "a-commune.md");
  // Nobody writes to this pipe, so a plain blocking open for reading would hang the test.
  ASSERT_EQ(::mkfifo((repo_ / ".claude" / "a-signoff.md").c_str(), 0600), 0);
  std::string payload;
  EXPECT_FALSE(ctx::append_pending_sections(payload, repo_, "a"));  // returns, never blocks
  EXPECT_EQ(payload, "");
  EXPECT_FALSE(fs::exists(agent() / "live_context.md"));
  EXPECT_TRUE(fs::is_symlink(repo_ / ".claude" / "a-commune.md"));
}

// The context file is replaced whole: a reader that reads it while a large
// section lands sees the file before or after, never a part of the section.
TEST_F(Pending, AReaderNeverSeesHalfASection) {
  constexpr int ROUNDS = 10;
  const std::string base = "# baseline\n";
  ASSERT_TRUE(common::tracked::ensure_agent_worktree("a"));
  write_file(agent() / "live_context.md", base);
  ::chmod((agent() / "live_context.md").c_str(), 0640);
  std::atomic<bool> done{false};
  std::atomic<int> halves{0}, reads{0};
  // Reads without pause while the rounds run. Each drop is a long run of "x" with a line feed at
  // its very end, so a text cut off in the middle of a section ends in "x" and is counted.
  std::thread reader([&] {
    while (!done) {
      auto text = read_file(agent() / "live_context.md");
      ++reads;
      // Each whole version ends with the line feed of its last section.
      if (text.empty() || !text.ends_with("\n")) ++halves;
    }
  });
  // A reader that opened the file before keeps what it opened, whole.
  int held = ::open((agent() / "live_context.md").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  for (int round = 0; round < ROUNDS; ++round) {
    // 4 MiB a round makes a write that is not atomic take long enough to be noticed.
    write_file(repo_ / ".claude" / "a-commune.md", std::string(4 << 20, 'x') + "\n");
    std::string payload;
    EXPECT_TRUE(ctx::append_pending_sections(payload, repo_, "a"));
  }
  done = true;
  // The thread has to end before the counters are judged.
  reader.join();
  char buf[64];
  // The old file holds 11 bytes. Had the sections been written into it, this read would fill all
  // 64.
  ssize_t n = ::pread(held, buf, sizeof buf, 0);
  ::close(held);
  // A failed read returns -1, which becomes an empty string here and fails the comparison.
  EXPECT_EQ(std::string(buf, static_cast<size_t>(std::max<ssize_t>(n, 0))), base);
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(halves.load(), 0) << "of " << reads.load() << " reads";
  auto file = read_file(agent() / "live_context.md");
  // One line of baseline and three for each section (the blank line, the heading and the body)
  // make 31 for ten rounds.
  EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), 1 + ROUNDS * 3);
  // The replacement must take over the mode 0640 of the file it replaces, not the default of a new
  // file.
  EXPECT_EQ(fs::status(agent() / "live_context.md").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  size_t temporaries = 0;
  for (const auto& e : fs::directory_iterator(agent())) {
    // Adds one for each entry other than the context file and the worktree's .git.
    temporaries += e.path().filename() != "live_context.md" && e.path().filename() != ".git";
  }
  EXPECT_EQ(temporaries, 0u);
}

// Downloads in several folders at once, each folding its own drop: every
// section is kept.
TEST_F(Pending, ConcurrentFoldsLoseNothing) {
  write_file(agent() / "live_context.md", "# baseline\n");
  constexpr int WRITERS = 8;
  for (int i = 0; i < WRITERS; ++i) {
    // Every writer has a folder and a drop of its own. What they share is the context file of
    // agent "a".
    write_file(box_ / ("w" + std::to_string(i)) / ".claude" / "a-commune.md",
               "from writer " + std::to_string(i) + "\n");
  }
  testing_support::StartGate gate;
  std::vector<testing_support::Child> children;
  for (int i = 0; i < WRITERS; ++i) {
    // These are separate processes, so the lock has to hold between processes. The gate keeps each
    // of them waiting until all have been started.
    children.push_back(testing_support::Child::fork([&, i] {
      gate.wait();
      std::string payload;
      return ctx::append_pending_sections(payload, box_ / ("w" + std::to_string(i)), "a") ? 0 : 1;
    }));
  }
  gate.open();
  for (auto& child : children) EXPECT_EQ(child.wait_status(), 0);
  auto file = read_file(agent() / "live_context.md");
  EXPECT_TRUE(file.starts_with("# baseline\n")) << file;
  for (int i = 0; i < WRITERS; ++i) {
    EXPECT_NE(file.find("from writer " + std::to_string(i) + "\n"), std::string::npos) << file;
  }
  // 1 + 8 * 3 = 25 lines. The search above finds a lost section, and this count also finds one
  // that was written twice.
  EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), 1 + WRITERS * 3) << file;
}

TEST(Suppress, MarkersTable) {
  testing_support::FreshHome home;
  auto dir = home / "suppressions";
  EXPECT_FALSE(ctx::is_suppressed("a", "p"));
  ASSERT_TRUE(ctx::suppress_drift_result("a", "p"));
  // Suppressing the same pair again succeeds and changes nothing.
  ASSERT_TRUE(ctx::suppress_drift_result("a", "p"));
  EXPECT_EQ(read_file(dir / "a__p.marker"), "");
  EXPECT_TRUE(ctx::is_suppressed("a", "p"));
  EXPECT_FALSE(ctx::is_suppressed("q", "p"));
  EXPECT_FALSE(ctx::is_suppressed("a", "b"));
  // Asking about a name with a dot or a space is no error; the answer is just no.
  EXPECT_FALSE(ctx::is_suppressed("a", "p.x"));
  EXPECT_FALSE(ctx::is_suppressed("a", "p x"));
  // "_" may end an id or begin a project: two pairs share one marker.
  ASSERT_TRUE(ctx::suppress_drift_result("a_", "b"));
  // "a_" with "b" and "a" with "_b" both give "a___b.marker", since two underscores join the
  // parts.
  EXPECT_TRUE(ctx::is_suppressed("a", "_b"));

  struct Bad {
    const char* id;
    const char* project;
    const char* rejected;
  };
  // The error names whichever part was refused. An empty one leaves nothing after the colon.
  const Bad bad[] = {{"", "p", ""},
                     {"a", "", ""},
                     {"a", "foo/bar", "foo/bar"},
                     {"a", "a b", "a b"},
                     {"../etc", "p", "../etc"}};
  for (const auto& row : bad) {
    auto r = ctx::suppress_drift_result(row.id, row.project);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), std::string("INVALID_ID:") + row.rejected) << row.id << " " << row.project;
  }
  size_t markers = 0;
  for (const auto& e : fs::directory_iterator(dir)) markers += e.path().extension() == ".marker";
  // These are "a__p" and "a___b": neither the repeated call nor the refused pairs added a marker.
  EXPECT_EQ(markers, 2u);

  // A file where the folder should be.
  fs::remove_all(dir);
  write_file(dir, "x");
  // The failure comes back as an error value with its cause, not as an exception.
  auto blocked = ctx::suppress_drift_result("a", "p");
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().starts_with("failed to create suppression dir: ")) << blocked.error();
}

}  // namespace
