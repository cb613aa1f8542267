// The signoff through its functions, in a sandboxed home whose Self "a"
// works in the repository "shop".
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "common/spool.h"
#include "common/text.h"
#include "common/tracked.h"
#include "common/vellary/home.h"
#include "common/vellary/paths.h"
#include "common/vellary/perch_life.h"
#include "live/context.h"
#include "live/signoff.h"
#include "live/wrapper_state.h"
#include "support/git_sandbox.h"
#include "support/processes.h"
#include "vell/poll.h"
#include "vell/poll/delivery_line.h"

namespace {

namespace fs = std::filesystem;
namespace vellary = common::vellary;
using live::signoff::compose_init_signoff_payload;
using live::signoff::route_two_slice_signoff;
using live::signoff::signoff_result;
using testing_support::read_file;
using testing_support::ScopedEnv;
using testing_support::write_file;

// The session id that ready_psyche records; a sessions.log row must carry the same one.
const std::string SIGNOFF_UUID = "12345678-1234-1234-1234-123456789012";
const common::git::Stamp STAMP{"m", "p", std::nullopt, std::nullopt, std::nullopt};

// Matches any command line: whether a process may be signalled is then
// decided by the pid checks alone.
bool any_poll(std::span<const std::string>, std::string_view) { return true; }
// A plain `poll ID` and nothing else.
bool plain_poll(std::span<const std::string> words, std::string_view id) {
  // The size is tested first because the two words are indexed right after it.
  return words.size() >= 2 && words[0] == "poll" && words[1] == id;
}

// Each test starts with Self a set up and the working folder inside the shop repository, which is
// where the project name shop comes from. The helpers prepare the stored context and the psyche,
// then read back what a signoff left in the worktrees, the spool and the log.
class Signoff : public ::testing::Test {
 protected:
  Signoff() {
    box_.make_repo(box_ / "shop");
    // Entered only now because the folder does not exist until the line before has made it; this
    // is why cwd_ is optional.
    cwd_.emplace(box_ / "shop");
    EXPECT_EQ(vell::poll::run_setup({.id = "a"}), 0);
  }

  fs::path live_file() const { return live::context::live_context_path("a"); }
  fs::path project_file() const { return live::context::project_context_path("shop", "a"); }
  fs::path agent_tree() const { return vellary::agent_worktree_path("a"); }
  // Stored context before the signoff, committed.
  void store(const std::string& live, const std::optional<std::string>& project = std::nullopt) {
    // The worktree must exist before the file is written into it. Tests call this again to put the
    // stored text back to a known state.
    ASSERT_TRUE(common::tracked::ensure_agent_worktree("a"));
    write_file(live_file(), live);
    // Fails when the file is unchanged, which is as good.
    (void)common::tracked::commit_agent_payload("a", {"live_context.md"}, "seed");
    if (!project) return;
    ASSERT_TRUE(common::tracked::ensure_project_worktree("shop"));
    write_file(project_file(), *project);
    (void)common::tracked::commit_project_payload("shop", {"a.md"}, "seed");
  }
  // One commit subject per line, the newest first.
  std::string subjects(const fs::path& tree) const {
    return box_.git(tree, {"log", "--format=%s"});
  }
  // Being ready takes the setup alone; the wrapper state adds the session id that the sessions.log
  // row is keyed by. Without it a signoff trigger has no session to record.
  void ready_psyche(bool with_state = true) {
    ASSERT_EQ(vell::poll::run_setup({.id = "a-psyche"}), 0);
    if (with_state) {
      ASSERT_TRUE(live::wrapper_state::write_wrapper_state(
          "a-psyche", {.session_uuid = SIGNOFF_UUID, .gen = 1, .last_fresh_launch_epoch = 1}));
    }
  }
  // Peeking leaves the rows in the spool, so counts grow over several signoffs in one test. A
  // failed read gives an empty list.
  std::vector<common::spool::SpoolRow> psyche_rows() const {
    auto rows = common::spool::peek_all("a-psyche", vellary::vellary_dir());
    return rows ? *rows : std::vector<common::spool::SpoolRow>{};
  }
  std::string sessions_log() const { return read_file(agent_tree() / "sessions.log"); }
  // Puts another process into the record of a, to test whom a signoff is willing to signal.
  void set_record_pid(uint32_t pid) {
    vellary::edit_record(vellary::info_file("a"), [&](common::json::Json& doc) {
      doc["pid"] = pid;
      return true;
    });
  }

  // First among the members, so the sandbox outlives the others: on the way out the working folder
  // is left and the variable restored before it goes.
  testing_support::GitSandbox box_;
  ScopedEnv machine_{"COMPUTERNAME", "box"};
  std::optional<testing_support::InFolder> cwd_;
};

// Each slice is stored by itself: a missing or blank one keeps the old text, and only the missing
// live slice is reported. Text is trimmed at its ends, but breaks inside it stay as they are, so
// L1 and L2 are still joined by a carriage return and a line feed.
TEST_F(Signoff, RoutingTable) {
  struct Row {
    const char* payload;
    const char* live;     // what live_context.md holds after
    const char* project;  // what the project file holds after
    const char* line;                    // on standard error, or ""
  };
  const Row rows[] = {
      {"<live-context>AGENT FROM SIGNOFF</live-context><project-context>PROJECT FROM "
       "SIGNOFF</project-context>",
       "AGENT FROM SIGNOFF", "PROJECT FROM SIGNOFF", ""},
      {"<live-context>LIVE ONLY SIGNOFF</live-context>", "LIVE ONLY SIGNOFF", "OLD P", ""},
      // The Self's own untagged message is its whole context.
      {"  \n plain prose, no tags \n", "plain prose, no tags", "OLD P", ""},
      {"<project-context>P ONLY</project-context>", "OLD L", "P ONLY",
       "route_two_slice_signoff: signoff payload missing <live-context> slice for a; "
       "preserving existing live_context.md\n"},
      // Nothing to store never empties what is stored.
      {" \r\n ", "OLD L", "OLD P",
       "route_two_slice_signoff: signoff payload missing <live-context> slice for a; "
       "preserving existing live_context.md\n"},
      {"<live-context>\n</live-context><project-context> </project-context>", "OLD L", "OLD P",
       "route_two_slice_signoff: signoff payload missing <live-context> slice for a; "
       "preserving existing live_context.md\n"},
      {"<live-context>\r\nL1\r\nL2\r\n</live-context>", "L1\r\nL2", "OLD P", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.payload);
    // Resets both files for each row; otherwise OLD L and OLD P could not show that a slice was
    // preserved.
    store("OLD L", "OLD P");
    testing::internal::CaptureStderr();
    route_two_slice_signoff("a", row.payload);
    std::string err = testing::internal::GetCapturedStderr();
    if (*row.line) {
      EXPECT_NE(err.find(row.line), std::string::npos) << err;
    } else {
      EXPECT_EQ(err, "");
    }
    EXPECT_EQ(read_file(live_file()), row.live);
    EXPECT_EQ(read_file(project_file()), row.project);
    // What is on disk is what the worktrees hold: nothing is left uncommitted.
    EXPECT_EQ(box_.git(agent_tree(), {"status", "--porcelain"}), "");
    EXPECT_EQ(box_.git(project_file().parent_path(), {"status", "--porcelain"}), "");
  }
  std::string live_log = subjects(agent_tree());
  // The three escaped bytes are an em dash in UTF-8. The commit subject names the Self and the
  // kind of slice and then quotes the stored text.
  EXPECT_NE(live_log.find("signoff: a live_context \xE2\x80\x94 AGENT FROM SIGNOFF\n"),
            std::string::npos)
      << live_log;
  EXPECT_NE(subjects(project_file().parent_path())
                .find("signoff: a project_context \xE2\x80\x94 PROJECT FROM SIGNOFF\n"),
            std::string::npos);
}

TEST_F(Signoff, ProjectSliceMakesTheWorktreeBeforeTheFile) {
  // Nothing was stored before, so the project worktree does not exist yet. A file written first
  // would sit in a plain folder without the git link that is checked below.
  route_two_slice_signoff("a", "<project-context>FIRST</project-context>");
  EXPECT_EQ(read_file(project_file()), "FIRST");
  EXPECT_TRUE(fs::exists(project_file().parent_path() / ".git"));
  // Position zero makes the signoff the newest commit, since the log starts with the latest.
  EXPECT_EQ(subjects(project_file().parent_path()).find("signoff: a project_context"), 0u);
}

TEST_F(Signoff, ReplacedFilesLeaveNoTemporary) {
  store("OLD L");
  route_two_slice_signoff("a", "<live-context>NEW</live-context>");
  EXPECT_EQ(read_file(live_file()), "NEW");
  for (const auto& entry : fs::directory_iterator(agent_tree())) {
    // The new text may pass through a temporary file on its way; none may stay behind in the tree
    // that gets committed.
    EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
  }
}

TEST_F(Signoff, EnvelopeCarriesTheStoredContextBeforeTheMessage) {
  // With nothing stored a placeholder stands in for the live context, and no project heading
  // appears.
  EXPECT_EQ(compose_init_signoff_payload("a", "t", STAMP, std::nullopt),
            R"(<EVENT type="init_signoff" timestamp="t" machine="m" project="p">)"
            "Signoff initiated by Self<br><br>CURRENT_LIVE_CONTEXT:<br>(none — first commune)"
            "</EVENT>");
  // The stored text ends in a line feed. That gives one br tag ahead of the two that separate the
  // blocks, hence three in a row below.
  store("PRIOR LIVE BODY MARKER\n", "PROJECT\r\nBODY");
  std::string got = compose_init_signoff_payload("a", "t", STAMP, "bye\nnow");
  EXPECT_NE(got.find(">Signoff initiated by Self<br><br>CURRENT_LIVE_CONTEXT:<br>"
                     "PRIOR LIVE BODY MARKER<br><br><br>CURRENT_PROJECT_CONTEXT:<br>"
                     "PROJECT<br>BODY<br><br>FINAL COMMUNE:<br>bye<br>now</EVENT>"),
            std::string::npos)
      << got;
  EXPECT_TRUE(vell::poll::is_single_line(got));
}

TEST_F(Signoff, TriggerKeysOneRowByTheWrappersSession) {
  testing::internal::CaptureStderr();
  // There is no wrapper state yet, so the trigger has no session id to key a row by. It warns and
  // leaves both the log and the agent's tracked info unwritten.
  live::signoff::emit_signoff_trigger("a", "a-psyche");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "WARNING: wrapper-state.json missing or empty session_uuid for signoff of a; "
            "sessions.log row skipped\n");
  EXPECT_FALSE(fs::exists(agent_tree() / "sessions.log"));
  EXPECT_FALSE(fs::exists(vellary::tracked_agent_info_path("a")));

  ready_psyche();
  live::signoff::emit_signoff_trigger("a", "a-psyche");
  // The repeated call is deliberate: one session gets one signoff row, however often the trigger
  // runs.
  live::signoff::emit_signoff_trigger("a", "a-psyche");
  auto rows = common::tracked::parse_session_lines(sessions_log());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].session_uuid, SIGNOFF_UUID);
  EXPECT_EQ(rows[0].trigger, "signoff");
  auto info = common::tracked::read_tracked_agent_info_or_fallback("a");
  ASSERT_TRUE(info);
  // The machine name comes from the COMPUTERNAME that the fixture sets, the project from the
  // repository it works in.
  EXPECT_EQ(info->last_machine_name, "box");
  EXPECT_EQ(info->last_project_name, "shop");
  // The reader never takes the record away from the wrapper.
  EXPECT_TRUE(fs::exists(live::wrapper_state::wrapper_state_path("a-psyche")));
}

// What a signoff leaves behind, by psyche switch and psyche state.
TEST_F(Signoff, ResultTable) {
  struct Row {
    const char* name;
    bool has_psyche;
    bool ready;
    std::optional<std::string_view> message;
    // Needs both the switch and a ready psyche. It decides between the two groups of checks below:
    // delivered to the spool, or no trace of a delivery.
    bool notified;
  };
  const Row rows[] = {
      {"no psyche", false, true, std::nullopt, false},
      {"no psyche, a message", false, true, "<live-context>KEPT</live-context>", false},
      {"psyche not ready", true, false, std::nullopt, false},
      {"psyche not ready, a message", true, false, "<live-context>KEPT</live-context>", false},
      {"ready psyche", true, true, std::nullopt, true},
      {"ready psyche, a message", true, true, "<live-context>KEPT</live-context>", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row starts from empty stores; spool rows, log lines or a KEPT text from an earlier row
    // would otherwise satisfy the checks.
    fs::remove_all(vellary::vellary_dir());
    fs::remove_all(vellary::tracked_root());
    ASSERT_EQ(vell::poll::run_setup({.id = "a"}), 0);
    ready_psyche();
    // Without its ready file the psyche counts as absent, although its perch and wrapper state are
    // still there.
    if (!row.ready) fs::remove(vellary::ready_file("a-psyche"));
    // An offline worker of the agent, old enough to sweep.
    ASSERT_EQ(vell::poll::run_setup({.id = "a-w1"}), 0);
    fs::remove(vellary::ready_file("a-w1"));

    testing::internal::CaptureStderr();
    auto result = signoff_result("a", row.has_psyche, row.message, any_poll);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(result, (live::signoff::SignoffResult{true, row.has_psyche, row.notified}));

    auto rows_now = psyche_rows();
    // A signoff that was not taken must leave the spool empty, or a later psyche session would
    // find an old order to end.
    EXPECT_EQ(rows_now.size(), row.notified ? 1u : 0u);
    if (row.notified) {
      EXPECT_TRUE(rows_now[0].body.starts_with("<EVENT type=\"init_signoff\" timestamp=\""));
      EXPECT_EQ(rows_now[0].from_id, "");
      // The message travels inside the envelope, and its heading shows up just when there was one.
      EXPECT_EQ(rows_now[0].body.find("FINAL COMMUNE") != std::string::npos,
                row.message.has_value());
      EXPECT_GT(std::stoll(read_file(vellary::last_commune_epoch_path("a"))), 0);
      EXPECT_EQ(common::tracked::parse_session_lines(sessions_log()).size(), 1u);
      // The sweep of offline workers goes with a notified psyche; in the other cases the worker's
      // perch stays.
      EXPECT_FALSE(fs::exists(vellary::perch_dir("a-w1")));
      EXPECT_NE(err.find("cleaned 1 orphaned worker perches\n"), std::string::npos) << err;
    } else {
      EXPECT_FALSE(fs::exists(vellary::last_commune_epoch_path("a")));
      EXPECT_FALSE(fs::exists(agent_tree() / "sessions.log"));
      EXPECT_TRUE(fs::exists(vellary::perch_dir("a-w1")));
    }
    // A final message is never lost: stored with or without a psyche.
    if (row.message) {
      EXPECT_EQ(read_file(live_file()), "KEPT");
    }
    bool warned = err.find("WARNING: signoff of a: no ready psyche took the final message; "
                           "storing its slices in the tracked store\n") != std::string::npos;
    // The warning is for a message that had to be stored here instead of being handed over.
    // Without a message there is nothing to warn about, even if no psyche answered.
    EXPECT_EQ(warned, row.message && !row.notified) << err;
    // The Self is stopped whatever happened before.
    EXPECT_FALSE(fs::exists(vellary::ready_file("a")));
    // Stopping takes away readiness but keeps the record of who the Self was.
    EXPECT_TRUE(fs::exists(vellary::info_file("a")));
  }
}

// A psyche session runs one final session only: a second signoff to it is
// told no psyche took it, and its message is stored instead of waiting in a
// spool nobody reads. A new psyche session takes a signoff again.
TEST_F(Signoff, OnlyTheFirstSignoffReachesAPsycheSession) {
  ready_psyche();
  auto first = signoff_result("a", true, "<live-context>FIRST</live-context>", any_poll);
  EXPECT_TRUE(first.psyche_notified);
  // The first signoff stopped the Self, so it is set up again before it can sign off once more.
  ASSERT_EQ(vell::poll::run_setup({.id = "a"}), 0);
  testing::internal::CaptureStderr();
  auto second = signoff_result("a", true, "<live-context>SECOND</live-context>", any_poll);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(second.psyche_notified);
  // Not delivered is not lost: the text went to live_context.md, as the check for SECOND shows.
  EXPECT_FALSE(second.message_lost);
  // Still the first signoff's row alone; the second one was not queued.
  EXPECT_EQ(psyche_rows().size(), 1u);
  EXPECT_EQ(read_file(live_file()), "SECOND");
  EXPECT_NE(err.find("WARNING: signoff of a: no ready psyche took the final message"),
            std::string::npos)
      << err;

  // A different session_uuid under the same psyche id makes this a new session, which may take one
  // signoff of its own.
  ASSERT_TRUE(live::wrapper_state::write_wrapper_state(
      "a-psyche", {.session_uuid = "22345678-1234-1234-1234-123456789012", .gen = 2,
                   .last_fresh_launch_epoch = 1}));
  ASSERT_EQ(vell::poll::run_setup({.id = "a"}), 0);
  EXPECT_TRUE(signoff_result("a", true, std::nullopt, any_poll).psyche_notified);
  // The row of the first session is still unread, so the new one makes two.
  EXPECT_EQ(psyche_rows().size(), 2u);
}

// A signoff waits a bounded time for another one's turn: it says that it
// waits, then gives up and signs nothing off.
TEST_F(Signoff, ASignoffBehindAHeldTurnSaysSoAndGivesUp) {
  ready_psyche();
  // Shortens the wait to three seconds, the number that the waiting line on stderr repeats.
  ScopedEnv turn("VELL_TEST_SIGNOFF_TURN_SECS", "3");
  // The lock is named after the Self. The test takes it before the signoff does, so its folder has
  // to be made here.
  auto lock_file = common::tracked::tracked_locks_dir() / "signoff-a.lock";
  fs::create_directories(lock_file.parent_path());
  // Held by a separate process, as a second signoff would hold it.
  auto holder = testing_support::hold_lock(lock_file);
  ASSERT_TRUE(holder.running());
  testing::internal::CaptureStderr();
  auto result = signoff_result("a", true, "<live-context>HELD</live-context>", any_poll);
  std::string err = testing::internal::GetCapturedStderr();
  // Giving up comes before any step that changes something: nothing is queued or stored, and the
  // Self stays ready, so the signoff can be run again.
  EXPECT_FALSE(result.done);
  EXPECT_TRUE(result.turn_held.starts_with("locked by another process (waited ")) << result.turn_held;
  EXPECT_EQ(err, "live signoff: waiting for another signoff of a to end (up to 3 s)\n");
  EXPECT_TRUE(psyche_rows().empty());
  EXPECT_TRUE(fs::exists(vellary::ready_file("a")));
  EXPECT_FALSE(fs::exists(live_file()));
}

// The final message is lost only when no psyche took it and it could not be
// stored: then that is the one outcome line, saying where its text still is.
TEST_F(Signoff, AFinalMessageNeitherSentNorStoredFails) {
  store("OLD");
  // A folder where the file goes: the replacement cannot land.
  fs::remove(live_file());
  // A folder that is not empty cannot be replaced by renaming a file onto it, so storing fails
  // while the rest of the signoff still works.
  fs::create_directories(live_file() / "blocked");
  const fs::path kept = box_ / "final.md";
  write_file(kept, "<live-context>NEW</live-context>");
  struct Row {
    const char* name;
    bool psyche;
    bool from_file;
    // Tells the user how to recover: text given with -m is gone and must be given again, while a
    // message file is still there to be used.
    std::string where;  // the end of the MESSAGE_LOST line; empty: notified
  };
  const Row rows[] = {
      {"no psyche, -m", false, false,
       "its text, given with -m, is kept nowhere: once the tracked store can be written, run "
       "\"$VELL\" live signoff -m TEXT -- 'a' false with it again"},
      {"no psyche, a file", false, true, "it is still in " + kept.string()},
      {"ready psyche", true, false, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_EQ(vell::poll::run_setup({.id = "a"}), 0);
    // Only the last row has a psyche. It must stay last, because its setup would remain in place
    // for the rows that need none.
    if (row.psyche) ready_psyche();
    live::signoff::SignoffOptions options{.id = "a"};
    if (row.from_file) {
      options.message_file = kept;
    } else {
      options.message = "<live-context>NEW</live-context>";
    }
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // Goes through the command's own entry point, since the exit status and the printed outcome
    // are what is tested here.
    int status = live::signoff::run(options, any_poll);
    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    // Storing would fail in the last row too, but the psyche took the message, so nothing is lost
    // and the status is 0.
    EXPECT_EQ(status, row.where.empty() ? 0 : 1) << err;
    if (row.where.empty()) {
      EXPECT_EQ(out, "Signed off a (psyche notified)\n");
      EXPECT_EQ(err.find("MESSAGE_LOST"), std::string::npos) << err;
    } else {
      EXPECT_EQ(out, "") << "one outcome line";
      EXPECT_TRUE(err.ends_with("\nMESSAGE_LOST: a is signed off, but its final message reached "
                                "no psyche and was not stored; " +
                                row.where + "\n"))
          << err;
    }
    // The Self is stopped even when its message was lost, which is why the line says that it is
    // signed off.
    EXPECT_FALSE(fs::exists(vellary::ready_file("a")));
  }
}

// A final context past one argument word's 128 KiB comes from a file; a
// file that cannot be read whole signs nothing off.
TEST_F(Signoff, MessageFileCarriesAContextTooLongForAnArgument) {
  store("OLD");
  // 200000 bytes against the 131072 that a single argument may hold.
  const std::string big(200000, 's');
  write_file(box_ / "final.md", "<live-context>" + big + "</live-context>");
  struct Row {
    const char* file;
    int status;
    const char* err;
  };
  // The missing file comes first on purpose: it must leave the Self ready, and the second row then
  // signs off that same Self.
  for (const Row row : {Row{"missing.md", 1, "INVALID_ARG: cannot read message file "},
                        Row{"final.md", 0, ""}}) {
    SCOPED_TRACE(row.file);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    int status = live::signoff::run({.id = "a", .message_file = box_ / row.file}, any_poll);
    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, row.status) << err;
    EXPECT_TRUE(err.starts_with(row.err)) << err;
    // Still ready after the failure, no longer ready after the success.
    EXPECT_EQ(fs::exists(vellary::ready_file("a")), row.status != 0) << out;
  }
  EXPECT_EQ(read_file(live_file()), big);
}

// The record's pid is signalled only while it is a poll of the perch: never
// ourselves, never a stranger.
TEST_F(Signoff, RecordedPidsThatAreNotItsPollSurvive) {
  // The matcher accepts any command line here, so only the check against our own pid keeps the
  // signoff from ending this test.
  set_record_pid(static_cast<uint32_t>(::getpid()));
  (void)signoff_result("a", false, std::nullopt, any_poll);
  EXPECT_FALSE(fs::exists(vellary::ready_file("a")));

  // A signal sent to it stays pending: what the signoff sent shows at once.
  testing_support::SignalWitness stranger;
  ASSERT_EQ(vell::poll::run_setup({.id = "a"}), 0);
  // This pid belongs to a live process that is not running a poll, and plain_poll looks at its
  // command line, so the refusal rests on the words.
  set_record_pid(static_cast<uint32_t>(stranger.pid()));
  (void)signoff_result("a", false, std::nullopt, plain_poll);
  EXPECT_FALSE(stranger.signalled()) << "the stranger was signalled";
  // Sparing the process does not stop the signoff: the Self is still taken offline.
  EXPECT_FALSE(fs::exists(vellary::ready_file("a")));
}

TEST(SignoffWords, HasPsyche) {
  using live::signoff::parse_has_psyche;
  // Without the word a psyche is assumed.
  EXPECT_EQ(parse_has_psyche(std::nullopt), true);
  for (const char* yes : {"true", "yes", "1"}) EXPECT_EQ(parse_has_psyche(yes), true) << yes;
  for (const char* no : {"false", "no", "0"}) EXPECT_EQ(parse_has_psyche(no), false) << no;
  // Case and spaces count, so TRUE and a 1 with a trailing blank are rejected. The answer nullopt
  // keeps a mistyped word apart from a false.
  for (const char* other : {"", "TRUE", "Yes", "2", "y", "1 ", "nope"}) {
    EXPECT_EQ(parse_has_psyche(other), std::nullopt) << other;
  }
}

}  // namespace
