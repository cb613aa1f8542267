/*
 * Checks the text a session is told about its perches at its start or when it is reoriented, and
 * the rules that pick those perches. The ResumeBlocks tests call the text builders directly with
 * made-up context sources and compare the result with golden files and literals. The ResumeStore
 * tests write perch records into a fresh home, ask vell::perches which of them concern the calling
 * session, and pass that answer to active_perch_context. This process's parent plays the calling
 * session, and this process's own pid stands for a living listener. Text too long for its room is
 * cut, and a ContextKeeper receives the full context so that the rest can be read on.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "common/agent_ids.h"
#include "common/proc.h"
#include "common/types.h"
#include "common/utf8.h"
#include "common/vellary/enumerate.h"
#include "common/vellary/home.h"
#include "common/vellary/listing_snapshot.h"
#include "common/vellary/paths.h"
#include "common/vellary/perch_life.h"
#include "live/resume.h"
#include "support/processes.h"
#include "support/temp_dir.h"
#include "vell/perches.h"

namespace resume_test {

using namespace live::resume;
using common::types::InfoJson;
using common::types::PerchState;
using common::types::PidValue;
using testing_support::FreshHome;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;
namespace fs = std::filesystem;

const fs::path RESUME_GOLDEN = fs::path(VELL_TEST_DATA) / "golden" / "resume";

// The golden text of `name`, written for the id "alice", for `id`.
std::string golden(const std::string& name, const std::string& id = "alice") {
  std::string text = read_file(RESUME_GOLDEN / name);
  // An empty golden text would make the later find() checks succeed without testing anything,
  // since an empty string is found everywhere.
  EXPECT_FALSE(text.empty()) << name;
  // The search resumes after the inserted id. With the default id "alice" the replacement equals
  // what was searched for, so without that step the loop would find the same place forever.
  for (size_t at = 0; (at = text.find("alice", at)) != std::string::npos; at += id.size()) {
    text.replace(at, 5, id);
  }
  return text;
}

TEST(ResumeBlocks, Goldens) {
  EXPECT_EQ(active_perch_block("alice", true), golden("live_block.txt"));
  EXPECT_EQ(active_perch_block("alice", false), golden("other_block.txt"));
  EXPECT_EQ(orphan_warning("alice"), golden("orphan_warning.txt"));
  // Trailing whitespace of the context is removed, so the closing tag follows the last visible
  // character directly; the blank line inside the second context stays.
  EXPECT_EQ(psyche_context_block("alice", "abc\n"),
            "<psyche-context id=\"alice\">\nabc</psyche-context>\n");
  EXPECT_EQ(psyche_context_block("alice", "a\n\nb \t\r\n\n"),
            "<psyche-context id=\"alice\">\na\n\nb</psyche-context>\n");
}

TEST(ResumeBlocks, Reorientation) {
  // Two sources: one has no context for anyone, the other answers with a text that names the id
  // asked for, so a mix-up of ids would show.
  ContextSource none = [](std::string_view) { return std::optional<std::string>(); };
  ContextSource some = [](std::string_view id) {
    return std::optional<std::string>("context of " + std::string(id) + "\n");
  };
  EXPECT_EQ(reorientation_context("alice", true, none),
            "<zekterra-reorientation id=\"alice\" live=\"true\">\n"
            "You are Self. Your Psyche (alice-psyche) keeps your context.\n"
            "DO NOT run /zek:live or /zek:listen -- your session is already active.\n"
            "</zekterra-reorientation>");
  // The context block follows on a new line, and the joined text ends without a newline, unlike
  // psyche_context_block() on its own.
  EXPECT_EQ(reorientation_context("alice", true, some),
            "<zekterra-reorientation id=\"alice\" live=\"true\">\n"
            "You are Self. Your Psyche (alice-psyche) keeps your context.\n"
            "DO NOT run /zek:live or /zek:listen -- your session is already active.\n"
            "</zekterra-reorientation>\n"
            "<psyche-context id=\"alice\">\ncontext of alice</psyche-context>");
  // A perch that is not live gets no context block, even though this source has one to give.
  EXPECT_EQ(reorientation_context("bob", false, some),
            "<zekterra-reorientation id=\"bob\" live=\"false\">\n"
            "You have an active vell listener running as \"bob\".\n"
            "DO NOT run /zek:listen -- your listener is already active.\n"
            "</zekterra-reorientation>");
}

// A context of `lines` numbered lines, `filler` in each.
std::string numbered(int lines, const std::string& filler = "of the stored context") {
  std::string out;
  // Starting at 10000 gives all the numbers used here five digits, so lines have equal length.
  // With the default filler a line takes 33 bytes, and 6000 lines make 198000.
  for (int i = 0; i < lines; ++i) out += "line " + std::to_string(10000 + i) + " " + filler + "\n";
  return out;
}

// What a keeper was given, per id; it fails with `refuse` when set.
struct Kept {
  // The name a successful keep returns; the tests expect to see it again after --payload in the
  // command that reads on.
  static constexpr std::string_view NAME = "0123456789ab";
  std::map<std::string, std::string> texts;
  std::optional<std::string> refuse;
  ContextKeeper keeper() {
    // The keeper holds a pointer to this Kept, which must therefore outlive it. A refusal returns
    // before anything is stored, and a later text for the same id replaces the earlier one.
    return [this](std::string_view id,
                  std::string_view text) -> std::expected<std::string, std::string> {
      if (refuse) return std::unexpected(*refuse);
      texts[std::string(id)] = text;
      return std::string(NAME);
    };
  }
};

// A block in its room: whole when it fits, byte for byte as before; else
// the head, cut after a line (or on a character), then the command that
// gives the rest of what was kept, so that head and rest are the whole.
TEST(ResumeBlocks, ContextWithinItsRoom) {
  const std::string long_text = numbered(6000);
  const std::string one_line(30000, 'x');
  std::string dashes;
  // An em dash takes three bytes in UTF-8, so this is 15000 bytes without a line break, and a cut
  // at an arbitrary byte would usually split a character.
  for (int i = 0; i < 5000; ++i) dashes += "\xE2\x80\x94";
  struct Case {
    std::string name;
    std::string context;
    size_t room;
    bool whole;
    bool refused = false;
  };
  const std::string fits = "a\n\nb \t\r\n\n";
  // The whole block's size, tags included: 28 bytes of opening line, the 4 bytes of "a\n\nb" left
  // after trimming and 18 bytes of closing line make 50.
  const size_t fits_size = psyche_context_block("alice", fits).size();
  std::vector<Case> cases = {
      {"fits", fits, 9500, true},
      {"fits exactly", fits, fits_size, true},
      {"one byte short", numbered(2), psyche_context_block("alice", numbered(2)).size() - 1, false},
      {"long", long_text, 9500, false},
      {"one long line", one_line, 9500, false},
      {"characters of three bytes", dashes, 4000, false},
      {"no room for a head", long_text, 100, false},
      {"not kept", long_text, 9500, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Kept kept;
    if (c.refused) kept.refuse = "No space left on device";
    std::string block = psyche_context_within("alice", c.context, c.room, kept.keeper());
    if (c.whole) {
      EXPECT_EQ(block, psyche_context_block("alice", c.context));
      // A context that fits must not reach the keeper at all.
      EXPECT_TRUE(kept.texts.empty());
      continue;
    }
    // Callers leave a cut block its reserve at least.
    EXPECT_LE(block.size(), std::max(c.room, cut_context_reserve("alice")));
    const std::string open = "<psyche-context id=\"alice\">\n";
    // The offsets below are computed from this opening line and the closing tag, so a mismatch
    // ends the test here rather than giving nonsense positions.
    ASSERT_TRUE(block.starts_with(open)) << block;
    size_t close = block.find("</psyche-context>\n[Bytes 0 to ");
    ASSERT_NE(close, std::string::npos) << block;
    std::string head = block.substr(open.size(), close - open.size());
    // Counts and kept text refer to the context after trimming, so the expected text is trimmed in
    // the same way: 198000 bytes of numbered lines become 197999.
    std::string text = c.context.substr(0, c.context.find_last_not_of(" \t\r\n") + 1);
    std::string line = block.substr(close + std::string("</psyche-context>\n").size());
    std::string counts = "[Bytes 0 to " + std::to_string(head.size()) + " of " +
                         std::to_string(text.size()) + " shown";
    EXPECT_TRUE(line.starts_with(counts)) << line;
    EXPECT_TRUE(text.starts_with(head));
    EXPECT_TRUE(common::utf8::is_boundary(text, head.size()));
    // With real room the cut must fall after a line break and the head must use more than half of
    // the room. The case with a room of 100 is excluded, because hardly any head can be expected
    // there.
    if (c.context == long_text && c.room > 1000) {
      EXPECT_TRUE(head.ends_with("\n"));
      EXPECT_GT(head.size(), c.room / 2);
    }
    if (c.refused) {
      // Nothing was kept, so there is no payload to name; the command starts from 0 and offers the
      // whole stored context instead of the remainder.
      EXPECT_EQ(line, counts + "; the rest could not be kept (No space left on device). The whole "
                               "stored context, in parts: \"$VELL\" live psyche-download --from 0 "
                               "-- 'alice']\n");
      continue;
    }
    // The offset to read from equals the size of the head, so head and remainder join without a
    // gap or an overlap.
    EXPECT_EQ(line, counts + ". Read on: \"$VELL\" live psyche-download --from " +
                        std::to_string(head.size()) + " --payload 0123456789ab -- 'alice']\n");
    // The keeper gets the full trimmed text, not just the part after the cut, which is why an
    // offset into it works.
    EXPECT_EQ(kept.texts["alice"], text);
  }
}

TEST(ResumeBlocks, LongReorientationKeepsToItsRoom) {
  ContextSource long_one = [](std::string_view) { return std::optional<std::string>(numbered(9000)); };
  Kept kept;
  std::string text = reorientation_context("alice", true, long_one, kept.keeper());
  // The limit covers the reorientation text and the context block together, not the context alone.
  EXPECT_LE(text.size(), ROOM);
  EXPECT_TRUE(text.starts_with("<zekterra-reorientation id=\"alice\" live=\"true\">\n")) << text;
  EXPECT_TRUE(text.ends_with(" -- 'alice']")) << text.substr(text.size() - 200);
  // The 9000 lines are kept without their last newline, the only trailing whitespace they have.
  EXPECT_EQ(kept.texts["alice"], numbered(9000).substr(0, numbered(9000).size() - 1));
  EXPECT_LE(reorientation_context("alice", true, long_one, kept.keeper(), 3000).size(), 3000u);
}

// Gives each test its own home and makes a temporary work folder the current directory of this
// process, since the history file is expected under that directory's .claude. Perches are written
// straight to disk, and told() then renders what the store holds at that moment.
class ResumeStore : public testing::Test {
 protected:
  ResumeStore() {
    fs::create_directories(dir_ / "work");
    old_cwd_ = fs::current_path();
    fs::current_path(dir_ / "work");
  }
  // A destructor's body runs before the members are destroyed, so the process has left the work
  // folder by the time dir_ goes away.
  ~ResumeStore() override { fs::current_path(old_cwd_); }

  fs::path perch(const std::string& id, PerchState state, PidValue pid,
                 std::optional<uint32_t> parent, const std::string& nested_under = "",
                 bool ready = true) {
    fs::path folder = nested_under.empty() ? common::vellary::perch_dir(id)
                                           : common::vellary::nested_perch_dir(nested_under, id);
    auto info = InfoJson::make(id, "listen", 1, "s", state, parent, std::nullopt);
    // make() is given a number, but the tests also need the text "BUSY" as pid, so the real value
    // is put in afterwards.
    info.pid = std::move(pid);
    write_file(folder / "info.json", common::types::to_text(info));
    if (ready) write_file(folder / "ready", "");
    return folder;
  }

  // What the calling session is told at its start, of the perches it is found
  // to hold.
  std::string told(const ContextSource& context, const ContextKeeper& keep = {},
                   size_t room = ROOM) {
    // The session's perches are looked up anew on each call, so perches added between two calls
    // are taken into account.
    return active_perch_context(vell::perches::find_session_perch(), context, keep, room);
  }

  TempDir dir_;
  FreshHome home_;
  fs::path old_cwd_;
  // The value is 0 when the parent is unknown; tests that depend on ownership assert that it is
  // not, as their records would otherwise name no real session.
  uint32_t caller_ = common::proc::get_parent_pid().value_or(0);
  PidValue alive_ = PidValue::number(static_cast<uint32_t>(::getpid()));
  ContextSource context_ = [](std::string_view id) -> std::optional<std::string> {
    if (id == "quiet") return std::nullopt;
    return "stored context of " + std::string(id) + "\n\n";
  };
};

TEST_F(ResumeStore, ShowsTheCallersLivingSelfPerches) {
  ASSERT_NE(caller_, 0u);
  // One perch for each reason to be shown or left out. Shown are the caller's listener and live
  // perches and one without a parent; left out are a dead listener, another session's perch,
  // worker forms, and the psyche, spine and touch states.
  perch("lis", PerchState::Listener, alive_, caller_);
  perch("liv", PerchState::Live, alive_, caller_);
  perch("busy", PerchState::Live, PidValue::text("BUSY"), caller_);
  perch("quiet", PerchState::Live, alive_, caller_);
  perch("noparent", PerchState::Capsule, alive_, std::nullopt);
  perch("dead", PerchState::Listener, PidValue::number(testing_support::dead_pid()), caller_);
  perch("other", PerchState::Live, alive_, caller_ + 100000);
  perch("alice-w1", PerchState::Listener, alive_, caller_);  // flat, worker-shaped
  perch("liv-psyche", PerchState::Psyche, alive_, caller_, "liv");
  perch("liv-w2", PerchState::Working, alive_, caller_, "liv");
  perch("spine", PerchState::Spine, alive_, caller_);
  perch("touch", PerchState::Touch, alive_, caller_);

  std::string expected;
  // The expected text follows the order in which the store is enumerated, so the test does not
  // depend on the order in which folders are listed.
  for (const auto& e : common::vellary::enumerate_perches()) {
    if (e.id == "lis" || e.id == "noparent") expected += golden("other_block.txt", e.id);
    if (e.id == "liv" || e.id == "busy" || e.id == "quiet") {
      expected += golden("live_block.txt", e.id);
      // "quiet" has no stored context, so its live block stands alone. "busy" is live without a
      // listening process, which adds the orphan warning after its context.
      if (e.id != "quiet") {
        expected += "<psyche-context id=\"" + e.id + "\">\nstored context of " + e.id +
                    "</psyche-context>\n";
      }
      if (e.id == "busy") expected += golden("orphan_warning.txt", e.id);
    }
  }
  // The whole text is compared, so a perch that should have been left out fails the test as surely
  // as a missing one.
  EXPECT_EQ(told(context_), expected);

  // Each live perch shown is marked re-attached, never made the last used.
  auto ids = common::agent_ids::read_from(dir_ / "work" / ".claude" / "LIVE_AGENT_IDS.json");
  std::vector<std::string> seen;
  for (const auto& entry : ids.ids) seen.push_back(entry.id);
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"busy", "liv", "quiet"}));
  EXPECT_EQ(ids.last_used, "");
}

// Which perches are the calling session's, one perch at a time: its own (the
// hooks' answer, held while its Claude Code process runs) and those its start
// tells of (online, no worker, held by it or by no session). A perch without
// its `ready` marker, or whose recorded parent is an ended process that had
// our caller's id, is neither.
TEST_F(ResumeStore, WhichPerchesAreTheSessions) {
  ASSERT_NE(caller_, 0u);
  const PidValue busy = PidValue::text("BUSY");
  const PidValue dead = PidValue::number(testing_support::dead_pid());
  // `own` is whether the perch is returned as the session's id, `told` whether it is listed among
  // the active ones. The two are separate: a listener whose poll has ended is own but not told,
  // and a perch with no recorded parent is told but not own.
  struct Row {
    const char* name;
    PerchState state;
    PidValue pid;
    std::optional<uint32_t> parent;
    bool own, told;
    std::string id = "p";
    std::string nested_under = "";
    bool ready = true;
    bool parent_reused = false;
  };
  const Row rows[] = {
      {"live, listening", PerchState::Live, alive_, caller_, true, true},
      {"live, its listener closed", PerchState::Live, busy, caller_, true, true},
      {"listener, its poll ended", PerchState::Listener, dead, caller_, true, false},
      {"no parent recorded", PerchState::Capsule, alive_, std::nullopt, false, true},
      {"no ready marker", PerchState::Live, alive_, caller_, false, false, "p", "", false},
      {"no ready marker, no parent", PerchState::Capsule, busy, std::nullopt, false, false, "p",
       "", false},
      {"parent's id reused", PerchState::Listener, alive_, caller_, false, false, "p", "", true,
       true},
      {"another session's", PerchState::Live, alive_, caller_ + 100000, false, false},
      {"psyche", PerchState::Psyche, alive_, caller_, false, false, "h-psyche", "h"},
      {"spine", PerchState::Spine, alive_, caller_, false, false},
      {"flat, of a worker's form", PerchState::Listener, alive_, caller_, true, false, "p-w1"},
      {"nested worker", PerchState::Working, alive_, std::nullopt, false, false, "h-w1", "h"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The store is emptied before each row, so the answer can come from no other row's perch.
    fs::remove_all(common::vellary::vellary_dir());
    // The folder a nested perch lies in: another session's.
    if (!row.nested_under.empty()) perch("h", PerchState::Live, alive_, caller_ + 100000);
    fs::path folder = perch(row.id, row.state, row.pid, row.parent, row.nested_under, row.ready);
    if (row.parent_reused) {
      common::vellary::edit_record(folder / "info.json", [](common::json::Json& doc) {
        // The parent's id still matches the caller, but the recorded start no longer does, which
        // is how a reused process id is told from the process that was recorded.
        doc["parent_start"] = 1;
        return true;
      });
    }
    auto own = vell::perches::find_session_perch();
    EXPECT_EQ(own.parent, caller_);
    auto expected_own = row.own ? std::optional(row.id) : std::nullopt;
    EXPECT_EQ(own.id, expected_own);
    // Both lookups must agree, since they answer the same question about the session's own perch.
    EXPECT_EQ(vell::perches::find_perch_by_parent_pid(), expected_own);
    std::vector<std::string> told_of;
    // The live flag is folded into the text, so a single comparison checks both which perches are
    // listed and how they are marked.
    for (const auto& p : own.active) told_of.push_back(p.id + (p.live ? " live" : ""));
    std::vector<std::string> expected_told;
    if (row.told) expected_told.push_back(row.id + (row.state == PerchState::Live ? " live" : ""));
    EXPECT_EQ(told_of, expected_told);
    EXPECT_EQ(told(context_).empty(), !row.told);
  }
}

// Several long contexts and more perches than fit: everything keeps to the
// room; perches come whole in order, each live one with its context at least
// cut, and the perches that do not fit give way to one line.
TEST_F(ResumeStore, ManyPerchesAndLongContextsKeepToTheRoom) {
  ASSERT_NE(caller_, 0u);
  ContextSource long_ones = [](std::string_view id) -> std::optional<std::string> {
    // liv1 gets 50 lines of 19 bytes, 950 in all, while liv2 and liv3 get 95000 bytes each, so
    // those two cannot come whole.
    return numbered(id == "liv1" ? 50 : 5000, "of " + std::string(id));
  };
  perch("liv1", PerchState::Live, alive_, caller_);
  perch("liv2", PerchState::Live, PidValue::text("BUSY"), caller_);
  perch("liv3", PerchState::Live, alive_, caller_);
  Kept kept;
  std::string three = told(long_ones, kept.keeper());
  EXPECT_LE(three.size(), ROOM);
  for (std::string id : {"liv1", "liv2", "liv3"}) {
    EXPECT_NE(three.find(golden("live_block.txt", id)), std::string::npos) << id;
    EXPECT_NE(three.find("<psyche-context id=\"" + id + "\">\n"), std::string::npos) << id;
  }
  EXPECT_NE(three.find(golden("orphan_warning.txt", "liv2")), std::string::npos);
  // Three perches fit once their contexts are cut, so the line standing for omitted perches must
  // not appear yet.
  EXPECT_EQ(three.find(MORE_PERCHES_LINE), std::string::npos);
  // The short one comes whole wherever it stands; the long ones are kept.
  EXPECT_NE(three.find(psyche_context_block("liv1", numbered(50, "of liv1"))), std::string::npos);
  // Being absent from the keeper shows that liv1 was not cut; the two long contexts must both have
  // been handed over.
  EXPECT_EQ(kept.texts.count("liv1"), 0u);
  EXPECT_EQ(kept.texts.count("liv2") + kept.texts.count("liv3"), 2u);

  // Thirty further listeners have no context that could be shortened, so some perches have to be
  // left out and the closing line must appear.
  for (int i = 0; i < 30; ++i) perch("lis" + std::to_string(i), PerchState::Listener, alive_, caller_);
  std::string many = told(long_ones, kept.keeper());
  EXPECT_LE(many.size(), ROOM);
  EXPECT_TRUE(many.ends_with(MORE_PERCHES_LINE)) << many.substr(many.size() - 300);
  EXPECT_LE(told(long_ones, kept.keeper(), 2000).size(), 2000u);
}

TEST_F(ResumeStore, NothingToShowWritesNothing) {
  perch("p-psyche", PerchState::Psyche, alive_, caller_);
  perch("bob-w3", PerchState::Working, alive_, caller_);
  EXPECT_EQ(told(context_), "");
  // Showing a live perch records it in the history under .claude; with nothing shown, not even
  // that folder may be created.
  EXPECT_FALSE(fs::exists(dir_ / "work" / ".claude"));
}

// A session start asks its questions within one snapshot of the store: a
// perch of the caller brought up meanwhile is found by every later question,
// one whose marker is missing by none, and a listing taken before stays
// whole while the snapshot's own is replaced.
TEST_F(ResumeStore, OneSnapshotFollowsAPerchBroughtUpDuringIt) {
  ASSERT_NE(caller_, 0u);
  perch("other", PerchState::Live, alive_, caller_ + 100000);
  perch("unready", PerchState::Live, alive_, caller_);
  fs::remove(common::vellary::perch_dir("unready") / "ready");
  // The snapshot stays in force until the end of the test, so all the lookups below run within it.
  common::vellary::ListingSnapshot snapshot;
  auto before = common::vellary::list_perches();
  // "other" belongs to another session and "unready" has lost its marker, so neither counts as the
  // caller's.
  EXPECT_EQ(vell::perches::find_perch_by_parent_pid(), std::nullopt);
  EXPECT_EQ(vell::perches::find_perch_by_session("s-new"), std::nullopt);

  auto liv = InfoJson::make("liv", "listen", 1, "s", PerchState::Live, caller_, std::nullopt);
  liv.pid = alive_;
  // The perch is brought up through the library's own call, not through the fixture's direct file
  // writes, because the open snapshot is expected to follow this route.
  ASSERT_TRUE(common::vellary::set_up_perch_at(common::vellary::perch_dir("liv"), liv));
  EXPECT_EQ(vell::perches::find_perch_by_parent_pid(), "liv");
  EXPECT_NE(told(context_).find(golden("live_block.txt", "liv")),
            std::string::npos);
  // The record started with session "s"; changing it through edit_record must also be visible to
  // the lookup by session, which found nothing before.
  common::vellary::edit_record(common::vellary::info_file("liv"), [](common::json::Json& doc) {
    doc["session_id"] = "s-new";
    return true;
  });
  EXPECT_EQ(vell::perches::find_perch_by_session("s-new"), "liv");

  std::vector<std::string> ids;
  // The listing taken earlier still holds its two perches and does not gain "liv". "unready" is in
  // it because a listing does not depend on the marker.
  for (const auto& e : *before) ids.push_back(e.id);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"other", "unready"}));
}

// The store is listed without following links: a perch folder or a
// `nested` folder that links elsewhere shows nothing, whatever it reaches.
TEST_F(ResumeStore, LinksInTheStoreAreNotListed) {
  ASSERT_NE(caller_, 0u);
  perch("real", PerchState::Live, alive_, caller_);
  perch("elsewhere-psyche", PerchState::Live, alive_, caller_, "real");
  auto store = common::vellary::vellary_dir();
  fs::create_directory_symlink(store / "real", store / "linked");
  // A real folder without a record of its own, so whatever were listed beneath it could come only
  // through the linked `nested` folder.
  fs::create_directories(store / "holder");
  fs::create_directory_symlink(store / "real" / "nested", store / "holder" / "nested");
  std::vector<std::string> ids;
  // Paths are compared rather than ids, because a perch reached through a link would carry the
  // same id as the real one.
  for (const auto& e : common::vellary::enumerate_perches()) ids.push_back(e.dir.string());
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{(store / "real").string(),
                                           (store / "real/nested/elsewhere-psyche").string()}));
}

TEST_F(ResumeStore, LiveListener) {
  // All three perches are in the Live state and have their marker, so the pid alone decides: a
  // running process counts, "BUSY" and an ended process do not.
  perch("liv", PerchState::Live, alive_, caller_);
  perch("busy", PerchState::Live, PidValue::text("BUSY"), caller_);
  perch("dead", PerchState::Live, PidValue::number(testing_support::dead_pid()), caller_);
  EXPECT_TRUE(has_live_listener("liv"));
  EXPECT_FALSE(has_live_listener("busy"));
  EXPECT_FALSE(has_live_listener("dead"));
  EXPECT_FALSE(has_live_listener("missing"));
  // An id that is no valid folder name is answered with false, just like one that has no perch.
  EXPECT_FALSE(has_live_listener("../etc"));
}

}  // namespace resume_test
