// `live commune`, `live psyche-download` and `live suppress-drift` through
// the built binary, in a real repository.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "common/spool.h"
#include "live/context.h"
#include "support/git_sandbox.h"
#include "support/text.h"

namespace {

namespace fs = std::filesystem;
using testing_support::GitSandbox;
using testing_support::read_file;
using testing_support::run_vell;
using testing_support::RunOptions;
using testing_support::without_line_ends;
using testing_support::write_file;

// Runs the built binary's live commands against a scratch git repository and compares exit status,
// exact output and the files left behind. Each test gets a new repository with one commit, stores
// an agent's context under home(), and runs commands from the repository with a fixed environment,
// so machine, project, branch and time zone in the output are predictable. The tests of long
// downloads follow the command that each part names for the next, through next_part and
// before_read_on, and compare the joined text with a plain download.
class LiveBinary : public ::testing::Test {
 protected:
  LiveBinary() {
    repo_ = box_ / "proj";
    box_.make_repo(repo_, "first");
    // The expected stamps embed the hash inside quotes, so the line end that git prints after it
    // has to go.
    sha_ = without_line_ends(box_.git(repo_, {"rev-parse", "HEAD"}));
  }
  // COMPUTERNAME comes back as machine="box" in the stamps and events, and TZ makes the timestamps
  // end in PST or PDT. The nullopt keeps a VELL_SESSION_ID of the surrounding shell out of the
  // run.
  RunOptions in_repo(std::string input = "") const {
    return {.env = {{"COMPUTERNAME", "box"},
                    {"TZ", "America/Los_Angeles"},
                    {"VELL_SESSION_ID", std::nullopt}},
            .stdin_text = std::move(input),
            .cwd = repo_.string()};
  }
  fs::path home() const { return box_.zek_home(); }

  GitSandbox box_;
  fs::path repo_;
  std::string sha_;
};

TEST_F(LiveBinary, DownloadGoldenThenSuppressed) {
  // An agent without stored context is no failure: status 0 and empty stdout, with the reason on
  // stderr only.
  auto none = run_vell({"live", "psyche-download", "a"}, in_repo());
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err, "NO-CONTEXT:a (no stored context)\n");

  // Only the branch differs from the repository, old-b against main. Machine, project and head
  // match, so the drift found below comes from the branch alone.
  write_file(home() / "psyches/tracked/agents/a/live_context.md",
             "---\nmachine: box\nproject: proj\nbranch: old-b\nhead_sha: " + sha_ +
                 "\nhead_subject: first\n---\nbody");
  // The first stamp repeats the stored front matter, the second describes the repository now. The
  // stored hash is the current HEAD, hence commits_since="0".
  const std::string stamps =
      "<psyche-stamp machine=\"box\" project=\"proj\" branch=\"old-b\" head_sha=\"" + sha_ +
      "\" head_subject=\"first\"/>\n<current machine=\"box\" project=\"proj\" branch=\"main\" "
      "head_sha=\"" + sha_ + "\" head_subject=\"first\" commits_since=\"0\" commits_unpulled=\"0\"/>\n";
  auto drift = run_vell({"live", "psyche-download", "a"}, in_repo());
  EXPECT_EQ(drift.status, 0) << drift.err;
  EXPECT_EQ(drift.out, stamps + std::string(live::context::DRIFT_DIRECTIVE) + "body");

  auto suppress = run_vell({"live", "suppress-drift", "a", "proj"}, in_repo());
  EXPECT_EQ(suppress.status, 0) << suppress.err;
  EXPECT_EQ(suppress.out, "Suppressed drift for a in proj\n");
  // Suppression takes away only the directive; both stamps still come before the body.
  auto quiet = run_vell({"live", "psyche-download", "a"}, in_repo());
  EXPECT_EQ(quiet.out, stamps + "body");

  auto bad = run_vell({"live", "suppress-drift", "a", "foo/bar"}, in_repo());
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err, "INVALID_ID:foo/bar\n");
}

// As /zek:live runs it, for the model, which sees no long output whole: a
// long payload in parts, each naming the command for the next, read from
// the payload of the first part, in which a drop file was folded.
TEST_F(LiveBinary, ALongDownloadComesInPartsFromOnePayload) {
  std::string body;
  // Every line ends in a three-byte character, so a cut made at a plain byte count can fall inside
  // one. The joined parts must still equal the whole byte for byte.
  for (int i = 0; body.size() < 200000; ++i) {
    body += "line " + std::to_string(i) + " \xE2\x80\x94\n";
  }
  write_file(home() / "psyches/tracked/agents/a/live_context.md", body);
  auto whole = run_vell({"live", "psyche-download", "a"}, in_repo());
  ASSERT_EQ(whole.status, 0) << whole.err;
  auto read = testing_support::read_in_parts({"live", "psyche-download", "--from", "0", "--", "a"},
                                             in_repo());
  ASSERT_TRUE(read.complete) << read.parts.back().err;
  EXPECT_EQ(read.joined, whole.out);
  // The size limit below could be met with seven parts, as 7 x 28993 = 202951 bytes, so asking for
  // nine also holds the parts to a smaller typical size.
  EXPECT_GE(read.parts.size(), 9u);
  for (const auto& part : read.parts) EXPECT_LT(part.out.size(), 28994u);

  // The first part folds the drop into the stored body, where a payload
  // built again would hold it before the project section, not after.
  write_file(home() / "psyches/tracked/projects/proj/a.md", "project part\n");
  write_file(repo_ / ".claude/a-commune.md", "dropped after the last download\n");
  read = testing_support::read_in_parts({"live", "psyche-download", "--from", "0", "--", "a"},
                                        in_repo());
  ASSERT_TRUE(read.complete) << read.parts.back().err;
  // The drop file is used up by the download that folds it in, so a later download can't fold it a
  // second time.
  EXPECT_FALSE(fs::exists(repo_ / ".claude/a-commune.md"));
  size_t project = read.joined.find("<project-context-resolved name=\"proj\"/>\nproject part\n");
  size_t pending = read.joined.find("## Pending Commune");
  EXPECT_NE(read.joined.find(body), std::string::npos);
  EXPECT_LT(project, pending);
  // Equal first and last positions mean that the heading occurs once. They would also be equal,
  // both npos, if it were missing; the search that starts from pending then finds nothing and
  // fails.
  EXPECT_EQ(pending, read.joined.rfind("## Pending Commune"));
  EXPECT_NE(read.joined.find("dropped after the last download", pending), std::string::npos);

  // A short payload comes whole, and leaves nothing to read on from.
  write_file(home() / "psyches/tracked/agents/a/live_context.md", "short");
  auto shorter = run_vell({"live", "psyche-download", "--from", "0", "--", "a"}, in_repo());
  EXPECT_EQ(shorter.out, run_vell({"live", "psyche-download", "a"}, in_repo()).out);
  EXPECT_NE(shorter.out.find("\nshort<project-context-resolved"), std::string::npos) << shorter.out;
  auto on = run_vell({"live", "psyche-download", "--from", "24000", "--", "a"}, in_repo());
  EXPECT_EQ(on.status, 1);
  EXPECT_TRUE(on.err.starts_with("NO_DOWNLOAD: a has no download to go on with")) << on.err;
}

// The command a part names for the next, as its words; nothing after the
// last part.
std::optional<std::vector<std::string>> next_part(const std::string& out) {
  // The capture holds the words after "$VELL", up to the closing bracket. run_vell supplies the
  // binary itself, so the result can be passed to it as it stands.
  static const std::regex read_on(
      R"(\n\[Bytes [0-9]+ to [0-9]+ of [0-9]+ shown\. Read on: "\$VELL" ([^\]\n]*)\]\n$)");
  std::smatch m;
  if (!std::regex_search(out, m, read_on)) return std::nullopt;
  std::vector<std::string> args;
  std::istringstream words(m[1].str());
  for (std::string word; words >> word;) {
    // The command is written for a shell, which would take the quotes off: 'a' has to become a
    // here. Splitting at spaces is enough as long as no quoted word holds one.
    if (word.size() >= 2 && word.front() == '\'') word = word.substr(1, word.size() - 2);
    args.push_back(word);
  }
  return args;
}

// Searches from the end, so that similar text inside the payload isn't taken for the closing note.
// The line end before the note belongs to the note and is cut with it. Without a note, rfind gives
// npos and the text comes back whole.
std::string before_read_on(const std::string& out) {
  return out.substr(0, out.rfind("\n[Bytes "));
}

// The letter starts every line, so bodies made with different letters differ from their first
// byte, and 100000 bytes are too many for one part.
std::string long_body(char letter) {
  std::string body;
  for (int i = 0; body.size() < 100000; ++i) {
    body += std::string(1, letter) + std::to_string(i) + " of this version\n";
  }
  return body;
}

// Two readers of one agent's context, its stored text changed between
// their first parts: each reads its own payload whole, part after part in
// turns, whatever the other's download kept meanwhile.
TEST_F(LiveBinary, TwoReadersAtOnceEachReadTheirOwnPayload) {
  const fs::path context = home() / "psyches/tracked/agents/a/live_context.md";
  const std::vector<std::string> first_part{"live", "psyche-download", "--from", "0", "--", "a"};
  std::vector<std::string> wholes, joined(2);
  std::vector<std::optional<std::vector<std::string>>> next(2);
  for (size_t reader = 0; reader < 2; ++reader) {
    write_file(context, long_body(reader == 0 ? 'A' : 'B'));
    // The plain download is taken while this reader's text is still stored, since the next reader
    // overwrites it. It is what the joined parts must equal at the end.
    wholes.push_back(run_vell({"live", "psyche-download", "a"}, in_repo()).out);
    auto part = run_vell(first_part, in_repo());
    ASSERT_EQ(part.status, 0) << part.err;
    next[reader] = next_part(part.out);
    ASSERT_TRUE(next[reader]) << part.out.substr(part.out.size() - 200);
    joined[reader] = before_read_on(part.out);
  }
  EXPECT_NE(wholes[0], wholes[1]);
  // The bound of 50 turns ends a chain of parts that never finishes; the comparison after the loop
  // then fails instead of the test hanging.
  for (int turn = 0; turn < 50 && (next[0] || next[1]); ++turn) {
    for (size_t reader = 0; reader < 2; ++reader) {
      if (!next[reader]) continue;
      auto part = run_vell(*next[reader], in_repo());
      ASSERT_EQ(part.status, 0) << part.err;
      next[reader] = next_part(part.out);
      // The last part names no next command and has no note to cut, so it is added whole.
      joined[reader] += next[reader] ? before_read_on(part.out) : part.out;
    }
  }
  EXPECT_EQ(joined[0], wholes[0]);
  EXPECT_EQ(joined[1], wholes[1]);
}

// A part of a payload that is no longer kept, that changed, or that names
// none (as a part before payloads were named did) is refused with one line
// that says how to start again; the kept payloads stay a few.
TEST_F(LiveBinary, APartOfAPayloadGoneOrChangedIsRefused) {
  const fs::path context = home() / "psyches/tracked/agents/a/live_context.md";
  const std::vector<std::string> first_part{"live", "psyche-download", "--from", "0", "--", "a"};
  write_file(context, long_body('A'));
  auto first = run_vell(first_part, in_repo());
  auto next = next_part(first.out);
  ASSERT_TRUE(next) << first.err;
  // The words are live, psyche-download, --from, an offset, --payload and the name, which puts the
  // name at index 5.
  const std::string name = (*next)[5];
  ASSERT_EQ((*next)[4], "--payload");
  const fs::path kept = home() / "status" / ("a." + name + ".download");
  ASSERT_TRUE(fs::is_regular_file(kept));
  const std::string again =
      "); start again with \"$VELL\" live psyche-download --from 0 -- 'a'\n";
  const std::string refused = "NO_DOWNLOAD: a has no download to go on with (";

  std::string text = read_file(kept);
  // Replacing one byte keeps the length, so the size alone would not give the change away.
  write_file(kept, "x" + text.substr(1));
  auto changed = run_vell(*next, in_repo());
  EXPECT_EQ(changed.status, 1);
  EXPECT_EQ(changed.out, "");
  EXPECT_EQ(changed.err, refused + "payload " + name + " changed since it was kept" + again);

  auto unnamed = run_vell({"live", "psyche-download", "--from", "24000", "--", "a"}, in_repo());
  EXPECT_EQ(unnamed.status, 1);
  EXPECT_EQ(unnamed.err, refused + "--from 24000 without --payload names no kept download" + again);

  // B to K makes ten more payloads after A's. Of these eleven, four files remain at the end, and
  // A's, the oldest, is not among them.
  for (char letter = 'B'; letter < 'L'; ++letter) {
    write_file(context, long_body(letter));
    ASSERT_EQ(run_vell(first_part, in_repo()).status, 0);
  }
  EXPECT_FALSE(fs::exists(kept));
  auto gone = run_vell(*next, in_repo());
  EXPECT_EQ(gone.status, 1);
  EXPECT_EQ(gone.err, refused + "payload " + name + " is no longer kept" + again);
  size_t files = 0;
  for (const auto& entry : fs::directory_iterator(home() / "status")) {
    files += entry.path().filename().string().ends_with(".download");
  }
  EXPECT_EQ(files, 4u);

  // A payload name without an offset is refused, and so is a name that isn't twelve hexadecimal
  // digits. The name becomes part of a file name under status, so ../../x must not get that far.
  const std::tuple<std::vector<std::string>, std::string> bad[] = {
      {{"live", "psyche-download", "--payload", name, "--", "a"},
       "INVALID_ARG: --payload names a kept download to read in parts: give --from too\n"},
      {{"live", "psyche-download", "--from", "1", "--payload", "../../x", "--", "a"},
       "INVALID_ARG: --payload ../../x is not a download's name (twelve hexadecimal digits, "
       "0-9 and a-f)\n"},
  };
  for (const auto& [args, line] : bad) {
    auto r = run_vell(args, in_repo());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, line);
  }
}

// A malformed id is answered like an unknown agent, with status 0, whereas suppress-drift refuses
// one with status 1. Neither the home nor .claude may appear as a side effect.
TEST_F(LiveBinary, DownloadOfABadIdCreatesNothing) {
  for (const char* id : {"a/b", "a.b"}) {
    auto r = run_vell({"live", "psyche-download", id}, in_repo());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "NO-CONTEXT:" + std::string(id) + " (no stored context)\n");
  }
  EXPECT_FALSE(fs::exists(home()));
  EXPECT_FALSE(fs::exists(repo_ / ".claude"));
}

TEST_F(LiveBinary, CommuneSpooledThenPolled) {
  // No id, and no perch belongs to the calling process (yet).
  auto anonymous = run_vell({"live", "commune"}, in_repo("x"));
  EXPECT_EQ(anonymous.status, 1);
  EXPECT_EQ(anonymous.err, "NO_PERCH: no active perch belongs to this session\n");
  auto no_download = run_vell({"live", "psyche-download"}, in_repo());
  EXPECT_EQ(no_download.status, 1);
  EXPECT_EQ(no_download.err, "NO_PERCH: no active perch belongs to this session\n");

  ASSERT_EQ(run_vell({"setup", "a"}, in_repo()).status, 0);
  ASSERT_EQ(run_vell({"setup", "a-psyche"}, in_repo()).status, 0);
  // The commune must be accepted without this file too. Nothing listens for a-psyche, so the
  // message is spooled and waits for the poll below.
  fs::remove(home() / "vellary/a-psyche/ready");

  auto sent = run_vell({"live", "commune", "a"}, in_repo("learned <x> & y\n"));
  EXPECT_EQ(sent.status, 0) << sent.err;
  EXPECT_EQ(sent.out, "Communed to a-psyche (spooled)\n");
  auto polled = run_vell({"poll", "a-psyche", "--once"}, in_repo());
  EXPECT_EQ(polled.status, 0) << polled.err;
  // The body arrives escaped and without its final line end, and the event carries the branch and
  // commit of the directory the commune was sent from.
  const std::regex line(
      R"(<EVENT type="commune" timestamp="\d{4}-\d\d-\d\d \d\d:\d\d:\d\d P[SD]T" machine="box" )"
      R"(project="proj" branch="main" head_sha="[0-9a-f]{40}" head_subject="first">)"
      R"(learned &lt;x&gt; &amp; y</EVENT>\n)");
  EXPECT_TRUE(std::regex_match(polled.out, line)) << polled.out;
  // The time is kept under the sender a, not under a-psyche, which receives the message.
  EXPECT_GT(std::stoll(read_file(home() / "vellary/a/.last-commune-epoch")), 0);
  EXPECT_NE(read_file(repo_ / ".claude/LIVE_AGENT_IDS.json").find("\"version\": 2"), std::string::npos);

  // A body of nothing but white space counts as empty.
  auto blank = run_vell({"live", "commune", "a"}, in_repo(" \n"));
  EXPECT_EQ(blank.status, 1);
  EXPECT_EQ(blank.err, "empty commune body\n");
  auto nobody = run_vell({"live", "commune", "b"}, in_repo("x"));
  EXPECT_EQ(nobody.status, 1);
  // The perch that is missed is the receiver's, so the line names b-psyche although the command
  // was given b.
  EXPECT_EQ(nobody.err, "NO_PERCH:b-psyche has no perch (start a live session first)\n");
}

}  // namespace
