/*
 * Follows a commune from its body text to the perch named after the sender with "-psyche" added.
 * The envelope tests need no home: they check that the text is escaped, kept on one line and
 * stamped. The fixture tests call the code inside the test process, from a temporary home and
 * working folder, and look at what it leaves behind: a spooled row or a frame at a listener, the
 * cursor file and the id history. The receiving perch has to be set up before a commune can
 * succeed. A commune that fails must leave neither cursor nor history.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <regex>
#include <cstdio>

#include "common/agent_ids.h"
#include "common/listener.h"
#include "common/spool.h"
#include "common/vellary/home.h"
#include "common/vellary/paths.h"
#include "live/commune.h"
#include "support/listening.h"
#include "support/temp_dir.h"
#include "vell/poll.h"
#include "vell/poll/delivery_line.h"

namespace {

namespace fs = std::filesystem;
namespace vellary = common::vellary;
using common::git::Stamp;
using live::commune::commune_envelope;
using live::commune::commune_result;
using testing_support::read_file;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::write_file;

TEST(CommuneEnvelope, Table) {
  // A field without a value gives no attribute at all, rather than an empty one.
  const Stamp plain{"m", "p", std::nullopt, std::nullopt, std::nullopt};
  const Stamp repo{"m", "p", "main", "abc1234", "hello"};
  struct Row {
    Stamp stamp;
    const char* body;
    const char* want;
  };
  // Markup characters and quotes become entities, while a line feed becomes a real <br>. The break
  // must not be escaped in its turn: "a<b&c\nd" has to end up as "a&lt;b&amp;c<br>d".
  const Row rows[] = {
      {plain, "body", R"(<EVENT type="commune" timestamp="ts" machine="m" project="p">body</EVENT>)"},
      {repo, "body",
       R"(<EVENT type="commune" timestamp="ts" machine="m" project="p" branch="main" head_sha="abc1234" head_subject="hello">body</EVENT>)"},
      {plain, "", R"(<EVENT type="commune" timestamp="ts" machine="m" project="p"></EVENT>)"},
      {plain, "a<b&c\nd",
       R"(<EVENT type="commune" timestamp="ts" machine="m" project="p">a&lt;b&amp;c<br>d</EVENT>)"},
      {plain, R"(if (x < 3 && y > "q"))",
       R"(<EVENT type="commune" timestamp="ts" machine="m" project="p">if (x &lt; 3 &amp;&amp; y &gt; &quot;q&quot;)</EVENT>)"},
  };
  for (const auto& row : rows) EXPECT_EQ(commune_envelope("ts", row.stamp, row.body), row.want);
}

// Whatever line ends the writer used, the envelope is one line, so that the
// psyche's poll passes it on as the commune rather than wrapping it in a
// message.
TEST(CommuneEnvelope, CarriageReturnsBecomeBreaksAndThePollKeepsIt) {
  const Stamp plain{"m", "p", std::nullopt, std::nullopt, std::nullopt};
  // A carriage return with its line feed counts as one break, and so does a lone carriage return.
  // The last row ends in a break because the envelope itself does not trim; commune_result does
  // that beforehand.
  const std::pair<const char*, const char*> rows[] = {
      {"a\r\nb", "a<br>b"}, {"a\rb", "a<br>b"}, {"a\r\n\r\nb\n", "a<br><br>b<br>"}};
  for (const auto& [body, shown] : rows) {
    std::string envelope = commune_envelope("ts", plain, body);
    EXPECT_EQ(envelope, std::string(R"(<EVENT type="commune" timestamp="ts" machine="m" project="p">)") +
                            shown + "</EVENT>");
    EXPECT_EQ(vell::poll::delivery_line("a-psyche", "", envelope), envelope) << body;
  }
}

// A home with the Self's perch "a", run from a working directory of its own.
class Commune : public ::testing::Test {
 protected:
  // The comma expression creates the folder before in_ enters it. Setup waits for the
  // constructor's body, when the home and the working folder are both in place.
  Commune() : in_((fs::create_directories(tmp_.path() / "work"), tmp_.path() / "work")) {
    EXPECT_EQ(vell::poll::run_setup({.id = "a"}), 0);
  }

  fs::path cursor() const { return vellary::last_commune_epoch_path("a"); }
  // The history belongs to the working folder, not to the home.
  fs::path history() const { return work_ / ".claude" / "LIVE_AGENT_IDS.json"; }
  // A spool that cannot be read also gives an empty list, so an empty result alone does not prove
  // that the spool was readable.
  std::vector<common::spool::SpoolRow> rows() {
    auto r = common::spool::peek_all("a-psyche", vellary::vellary_dir());
    return r ? *r : std::vector<common::spool::SpoolRow>{};
  }
  void expect_nothing_recorded() {
    EXPECT_FALSE(fs::exists(cursor()));
    EXPECT_FALSE(fs::exists(history()));
  }

  // The order of these members matters: in_ needs the folder under tmp_, and being last it is
  // destroyed first, before that folder goes.
  TempDir tmp_;
  testing_support::FreshHome home_;
  ScopedEnv machine_{"COMPUTERNAME", "box"};
  fs::path work_ = tmp_.path() / "work";
  testing_support::InFolder in_;
};

TEST_F(Commune, APsycheWithoutReadyGetsASpooledRow) {
  ASSERT_EQ(vell::poll::run_setup({.id = "a-psyche"}), 0);
  fs::remove(vellary::ready_file("a-psyche"));
  std::expected<live::commune::CommuneOutcome, std::string> out;
  {
    // The C library takes up a changed TZ at tzset, hence one call inside the block and another
    // after it, once the old value is back.
    ScopedEnv zone("TZ", "UTC");
    ::tzset();
    // The blank ends are trimmed before the envelope is built; otherwise they would show up as
    // <br> in the row.
    out = commune_result("a", "\n\n  learned <x> & y  \n\n");
  }
  ::tzset();
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->psyche_id, "a-psyche");
  EXPECT_FALSE(out->delivered);
  auto r = rows();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].from_id, "");
  // The time is labelled PT although the process runs in UTC.
  EXPECT_TRUE(std::regex_search(r[0].body, std::regex(R"(^<EVENT type="commune" timestamp="\d{4}-\d\d-\d\d \d\d:\d\d:\d\d PT" )")))
      << r[0].body;
  // The working folder is no repository, so its name serves as the project and no git attribute
  // follows it.
  EXPECT_TRUE(r[0].body.ends_with(" machine=\"box\" project=\"work\">learned &lt;x&gt; &amp; y</EVENT>"))
      << r[0].body;
  EXPECT_GT(std::stoll(read_file(cursor())), 0);
  auto ids = common::agent_ids::read_from(history());
  // The first commune creates the history with one entry for the sender and leaves last_used
  // empty.
  EXPECT_EQ(ids.version, 2u);
  ASSERT_EQ(ids.ids.size(), 1u);
  EXPECT_EQ(ids.ids[0].id, "a");
  EXPECT_EQ(ids.last_used, "");
}

TEST_F(Commune, ALiveListenerGetsAFrameWithoutSender) {
  ASSERT_EQ(vell::poll::run_setup({.id = "a-psyche"}), 0);
  auto l = common::listener::bind_perch_listener("a-psyche", std::chrono::milliseconds(500));
  ASSERT_TRUE(l) << l.error();
  // Served meanwhile: only the listener's receipt makes the commune delivered.
  auto caught = testing_support::catch_frame(*l);
  auto out = commune_result("a", "note");
  ASSERT_TRUE(out) << out.error();
  EXPECT_TRUE(out->delivered);
  auto frame = caught.get();
  ASSERT_TRUE(frame);
  EXPECT_TRUE(frame->starts_with("<EVENT type=\"commune\" ")) << *frame;
  // The frame closes with a line feed, which the spooled body does not have.
  EXPECT_TRUE(frame->ends_with(">note</EVENT>\n")) << *frame;
  // A delivered commune must not be spooled as well, or the psyche would get it twice.
  EXPECT_TRUE(rows().empty());
}

TEST_F(Commune, FailuresRecordNothing) {
  // No psyche perch at all.
  auto none = commune_result("a", "x");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "NO_PERCH:a-psyche has no perch (start a live session first)");
  expect_nothing_recorded();

  // From here on the perch exists, so the blank body is the only reason left to refuse.
  ASSERT_EQ(vell::poll::run_setup({.id = "a-psyche"}), 0);
  fs::remove(vellary::ready_file("a-psyche"));
  auto blank = commune_result("a", " \n\t\n ");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error(), "empty commune body");
  expect_nothing_recorded();

  auto traversal = commune_result("../x", "x");
  ASSERT_FALSE(traversal);
  EXPECT_EQ(traversal.error(), "INVALID_ID:../x");
  // These are the places where a folder would appear if "../x" were used in a path before being
  // checked.
  EXPECT_FALSE(fs::exists(home_ / "x-psyche"));
  EXPECT_FALSE(fs::exists(home_ / "vellary" / "x-psyche"));
  expect_nothing_recorded();

  // A spool that cannot be written: the update is lost, and says so.
  fs::remove(vellary::perch_dir("a-psyche") / "spool.db");
  // A folder in place of the database makes opening it fail.
  fs::create_directories(vellary::perch_dir("a-psyche") / "spool.db");
  // The loss has to be reported both without the ready file and with it. No listener is bound in
  // either round, so the second cannot deliver directly.
  for (bool ready : {false, true}) {
    if (ready) write_file(vellary::ready_file("a-psyche"), "");
    auto lost = commune_result("a", "x");
    ASSERT_FALSE(lost);
    EXPECT_TRUE(lost.error().starts_with("COMMUNE_FAILED:a-psyche: ")) << lost.error();
    expect_nothing_recorded();
  }
}

TEST_F(Commune, HandlerLines) {
  char bad_text[] = "\xff\xfe";
  // The length leaves out the closing zero byte, so the reader gets just the two bad bytes.
  std::FILE* bad = ::fmemopen(bad_text, 2, "r");
  testing::internal::CaptureStderr();
  // No psyche perch exists yet, so this error also shows that the text is checked before the perch
  // is looked up.
  EXPECT_EQ(live::commune::run_commune("a", bad), 1);
  std::fclose(bad);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "INVALID_BODY: the commune on standard input is not valid UTF-8\n");
  ASSERT_EQ(vell::poll::run_setup({.id = "a-psyche"}), 0);
  fs::remove(vellary::ready_file("a-psyche"));
  char body_text[] = "hello\n";
  std::FILE* body = ::fmemopen(body_text, 6, "r");
  testing::internal::CaptureStdout();
  EXPECT_EQ(live::commune::run_commune("a", body), 0);
  std::fclose(body);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Communed to a-psyche (spooled)\n");
}

}  // namespace
