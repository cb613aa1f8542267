#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <regex>

#include "common/delivery.h"
#include "common/file.h"
#include "common/handoff.h"
#include "common/proc.h"
#include "common/registry.h"
#include "common/spool.h"
#include "common/time.h"
#include "common/vellary/home.h"
#include "common/vellary/paths.h"
#include "common/vellary/perch_life.h"
#include "support/child.h"
#include "support/file_reads.h"
#include "support/run.h"
#include "support/temp_dir.h"
#include "vell/new_alarm.h"
#include "vell/poll.h"
#include "vell/poll/loop_limits.h"

namespace {

using namespace std::chrono_literals;
using testing_support::FreshHome;
using testing_support::ScopedEnv;
using vell::poll::PollOptions;
namespace fs = std::filesystem;

// A poll run in a forked copy of this test binary, its output streams going
// to files that the test reads while it runs.
class PollChild {
 public:
  PollChild(const fs::path& dir, PollOptions options,
            std::function<void()> before = [] {})
      : out_(dir / "out.txt"),
        err_(dir / "err.txt"),
        child_(testing_support::Child::fork(
            [&, options] {
              before();
              return vell::poll::run_poll(options);
            },
            {.out = testing_support::Output::File,
             .err = testing_support::Output::File,
             .out_file = out_,
             .err_file = err_,
             .in = testing_support::Input::Inherit})) {}
  ~PollChild() { stop(); }

  int wait() { return child_.wait_status(); }
  void stop() {
    if (child_.running()) child_.signal(SIGTERM);
    (void)wait();
  }
  pid_t pid() const { return child_.pid(); }
  std::string out() const { return testing_support::read_file(out_); }
  std::string err() const { return testing_support::read_file(err_); }

  // Waits (bounded) until the output holds `text`.
  bool wait_out(const std::string& text) const {
    return testing_support::eventually([&] { return out().find(text) != std::string::npos; });
  }

 private:
  fs::path out_, err_;
  testing_support::Child child_;
};

using testing_support::eventually;

class PollRun : public testing::Test {
 protected:
  PollRun()
      : wrapper_(common::handoff::UNDER_WRAPPER_ENV, nullptr),
        child_(vell::poll::HANDOFF_CHILD_ENV, nullptr),
        session_("VELL_SESSION_ID", nullptr) {}

  PollOptions options(std::string id) {
    PollOptions o;
    o.id = std::move(id);
    return o;
  }
  bool registered(const std::string& id) {
    return common::registry::lookup_address(id, common::vellary::vellary_dir()).has_value();
  }
  std::optional<common::types::InfoJson> info(const std::string& id) {
    return common::types::read_info_at(common::vellary::perch_dir(id));
  }

  FreshHome dir_;
  ScopedEnv wrapper_, child_, session_;
};

TEST_F(PollRun, PulseIntervalZeroEndsAtOnce) {
  auto o = options("bob");
  o.once = true;
  o.pulse_interval = 0;
  PollChild poll(dir_.path(), o);
  EXPECT_EQ(poll.wait(), 0);
  static const std::regex pulse(R"(^PULSE_TRIGGER \(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ\)\n$)");
  EXPECT_TRUE(std::regex_match(poll.out(), pulse)) << poll.out();
  EXPECT_FALSE(registered("bob"));
  auto record = info("bob");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->pid, common::types::PidValue::text("BUSY"));
  EXPECT_EQ(record->state, common::types::PerchState::Listener);
  EXPECT_EQ(record->cwd, std::nullopt);  // a listener perch has none
  EXPECT_TRUE(fs::exists(common::vellary::ready_file("bob")));
}

TEST_F(PollRun, RecordsTheRunningPoll) {
  auto o = options("carol");
  o.live = true;
  o.session_id = "sess-1";
  PollChild poll(dir_.path(), o);
  ASSERT_TRUE(eventually([&] { return registered("carol"); }));
  auto record = info("carol");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->pid, common::types::PidValue::number(static_cast<uint32_t>(poll.pid())));
  EXPECT_EQ(record->state, common::types::PerchState::Live);
  EXPECT_EQ(record->session_id, "sess-1");
  EXPECT_EQ(record->mode, "listen");
  EXPECT_EQ(record->cwd, common::vellary::to_forward_slash(fs::current_path()));
  EXPECT_EQ(record->parent_pid,
            common::proc::find_claude_ancestor(common::proc::process_table(),
                                                static_cast<uint32_t>(poll.pid())));
}

TEST_F(PollRun, FramedEnvelopePrintsAlone) {
  auto o = options("bob");
  o.once = true;
  o.psyche = true;
  PollChild poll(dir_.path(), o);
  ASSERT_TRUE(eventually([&] { return registered("bob"); }));
  const std::string envelope = "<EVENT type=\"commune\" ts=\"t\">" + std::string(600, 'u') + "</EVENT>";
  auto sent = common::delivery::deliver_message("bob", "alice", envelope);
  EXPECT_EQ(sent.route, common::delivery::Route::Live);
  EXPECT_EQ(poll.wait(), 0);
  EXPECT_EQ(poll.out(), envelope + "\n");  // psyche mode: whole, however long
}

// Which spooled rows a once-mode run takes and prints.
TEST_F(PollRun, OnceModeSpoolRows) {
  struct Row {
    std::string from, body;
    bool deferred;
  };
  struct Case {
    std::string id;
    bool psyche;
    std::vector<Row> rows;
    std::string out;
    int64_t left;
  };
  const Case cases[] = {
      // A notice from another perch is taken but not shown.
      {"bob", false, {{"other", "[WORKING_PERCH_NOTICE] x", false}, {"alice", "real", false}},
       "<EVENT type=\"msg\" from=\"alice\">real</EVENT>\n", 0},
      // Deferred rows are left to the hooks; one row is taken, the rest wait.
      {"carl", false, {{"alice", "later", true}, {"alice", "now", false}, {"", "too", false}},
       "<EVENT type=\"msg\" from=\"alice\">now</EVENT>\n", 2},
      // A psyche takes deferred rows too, one at a time.
      {"p-psyche", true, {{"p", "first", true}, {"p", "second", false}},
       "<EVENT type=\"msg\" from=\"p\">first</EVENT>\n", 1},
  };
  auto dir = common::vellary::vellary_dir();
  for (const auto& c : cases) {
    for (const auto& r : c.rows) {
      ASSERT_TRUE(r.deferred ? common::spool::spool_message_deferred(c.id, r.from, r.body, dir)
                             : common::spool::spool_message(c.id, r.from, r.body, dir));
    }
    auto o = options(c.id);
    o.once = true;
    o.psyche = c.psyche;
    PollChild poll(dir_.path(), o);
    EXPECT_EQ(poll.wait(), 0);
    EXPECT_EQ(poll.out(), c.out) << c.id;
    EXPECT_EQ(common::spool::pending_count(c.id, dir), c.left) << c.id;
  }
}

// A ninth drainer, all 8 drain slots held by drainers stuck with rows in hand,
// says once why it waits, and its pulse interval still ends it.
TEST_F(PollRun, ANinthDrainerSaysOnceWhyItWaitsAndItsPulseEndsIt) {
  auto dir = common::vellary::vellary_dir();
  ASSERT_TRUE(common::spool::spool_message("bob", "alice", "waits", dir));
  std::vector<common::file::FileLock> slots;
  for (int slot = 0; slot < common::spool::DRAIN_SLOTS; ++slot) {
    auto lock = common::file::FileLock::acquire(
        common::spool::slot_lock_file(dir / "bob", slot), std::chrono::milliseconds(0));
    ASSERT_TRUE(lock);
    slots.push_back(std::move(*lock));
  }
  auto o = options("bob");
  o.once = true;
  o.pulse_interval = 2;
  PollChild poll(dir_.path(), o);
  EXPECT_EQ(poll.wait(), 0);
  EXPECT_TRUE(poll.out().starts_with("PULSE_TRIGGER (")) << poll.out();
  EXPECT_EQ(poll.err(),
            "WAITING: every one of the 8 drain hands of the spool of bob is held by another "
            "drainer; its messages wait until one lets go\n");
  EXPECT_EQ(common::spool::pending_count("bob", dir), 1);
}

TEST_F(PollRun, AlarmAddedWhileStreamingFires) {
  // An empty store, which the poll reads once a pass: its reads show the
  // passes made before the alarm comes.
  auto store = vell::new_alarm::store_path("bob");
  fs::create_directories(store.parent_path());
  ASSERT_TRUE(vell::new_alarm::write_back(store, {}));
  testing_support::FileReads reads(store);
  ASSERT_TRUE(reads.watching());
  PollChild poll(dir_.path(), options("bob"));
  ASSERT_TRUE(eventually([&] { return registered("bob"); }));
  ASSERT_TRUE(reads.more(2)) << "the poll made no pass";
  ASSERT_TRUE(vell::new_alarm::add_alarm(store,
                                         {common::time::now_epoch_secs_checked() + 1, "late one"}));
  EXPECT_TRUE(poll.wait_out("\">late one</EVENT>\n")) << poll.out();
  EXPECT_TRUE(poll.out().starts_with("<EVENT type=\"alarm\" target-time=\""));
  EXPECT_TRUE(eventually([&] {
    return testing_support::read_file(vell::new_alarm::store_path("bob")) == "[]";
  }));
}

// What the starter leaves for the wrapper's first poll.
void set_up_psyche(const std::string& id) {
  ASSERT_TRUE(common::vellary::set_up_perch(id, "listen", common::types::PidValue::text("BUSY"),
                                            common::types::PerchState::Psyche, std::nullopt));
}

TEST_F(PollRun, DeferredHandoffUnderWrapper) {
  set_up_psyche("p-psyche");
  auto o = options("p-psyche");
  o.once = true;
  o.psyche = true;
  PollChild poll(dir_.path(), o, [] {
    ::setenv(common::handoff::UNDER_WRAPPER_ENV, "1", 1);
    common::handoff::set_handoff_probe([] { return fs::path("/nonexistent/vell"); });
  });
  EXPECT_EQ(poll.wait(), 2);
  EXPECT_EQ(poll.out(), "");
  EXPECT_EQ(poll.err(), "HANDOFF_DEFER:p-psyche\n");
  // The perch is left to the wrapper as it was.
  EXPECT_TRUE(registered("p-psyche"));
  ASSERT_TRUE(info("p-psyche"));
  EXPECT_TRUE(info("p-psyche")->pid.is_number());
}

TEST_F(PollRun, HandoffChildNeverHandsOff) {
  set_up_psyche("bob");
  auto o = options("bob");
  o.once = true;
  o.pulse_interval = 0;
  PollChild poll(dir_.path(), o, [] {
    ::setenv(vell::poll::HANDOFF_CHILD_ENV, "", 1);
    ::setenv(common::handoff::UNDER_WRAPPER_ENV, "1", 1);
    common::handoff::set_handoff_probe([] { return fs::path("/nonexistent/vell"); });
  });
  EXPECT_EQ(poll.wait(), 0);
  EXPECT_TRUE(poll.out().starts_with("PULSE_TRIGGER (")) << poll.out();
  EXPECT_EQ(poll.err(), "");
}

// A stop that comes after the wrapper found `ready` and before its poll has
// registered finds no poll to signal: the poll must not bring the perch back
// up, listening on under a wrapper that should end.
TEST_F(PollRun, AWrappersPollOfAStoppedPerchEndsAtOnce) {
  struct Case {
    std::string id;
    bool set_up;  // else the perch was never there
  };
  for (const auto& c : {Case{"p-psyche", true}, Case{"q-psyche", false}}) {
    if (c.set_up) {
      set_up_psyche(c.id);
      ASSERT_FALSE(common::vellary::soft_stop_perch(common::vellary::perch_dir(c.id)));
    }
    auto o = options(c.id);
    o.once = true;
    o.psyche = true;
    o.pulse_interval = 0;  // a poll that ran would print a pulse at once
    PollChild poll(dir_.path(), o, [] { ::setenv(common::handoff::UNDER_WRAPPER_ENV, "1", 1); });
    EXPECT_EQ(poll.wait(), 0) << c.id;
    EXPECT_EQ(poll.out(), "") << c.id;
    EXPECT_EQ(poll.err(), "") << c.id;
    EXPECT_FALSE(fs::exists(common::vellary::ready_file(c.id))) << c.id;
    EXPECT_FALSE(registered(c.id)) << c.id;
    auto record = info(c.id);
    ASSERT_TRUE(record) << c.id;
    EXPECT_EQ(record->pid, common::types::PidValue::text("BUSY")) << c.id;
  }
}

TEST_F(PollRun, HandoffRunsTheSuccessor) {
  // An id may begin with a dash; the successor must still read it as the id.
  for (const std::string id : {"dave", "-dave"}) {
    auto o = options(id);
    o.live = true;
    o.once = true;  // not carried over: the successor streams
    PollChild poll(dir_.path(), o, [] {
      common::handoff::set_handoff_probe([] { return fs::path(testing_support::vell_binary()); });
    });
    // The successor writes its own pid into the record and registers.
    uint32_t successor = 0;
    ASSERT_TRUE(eventually([&] {
      auto record = info(id);
      auto pid = record ? record->pid.as_number() : std::nullopt;
      if (!pid || *pid == static_cast<uint32_t>(poll.pid()) || !registered(id)) return false;
      successor = *pid;
      return true;
    })) << id << ": " << poll.err();
    EXPECT_EQ(info(id)->state, common::types::PerchState::Live);
    common::delivery::deliver_body(id, "erin", "to the successor");
    EXPECT_TRUE(poll.wait_out("<EVENT type=\"msg\" from=\"erin\">to the successor</EVENT>\n"));
    ::kill(static_cast<pid_t>(successor), SIGTERM);
    EXPECT_EQ(poll.wait(), 0);  // the successor stopped cleanly and its status passed through
  }
}

// An executable at `path` for the hand-off to run: `script`, in sh.
fs::path write_successor(const fs::path& path, const std::string& script) {
  testing_support::write_file(path, "#!/bin/sh\n" + script);
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

// The successor keeps the form its predecessor printed, a newer one as an
// older one (a plugin installed again at an earlier release): the oldest,
// which refuses --monitor and chooses the Monitor form by CLAUDECODE=1
// alone, and a later one, which takes --monitor and reads the form from
// nothing else. Each is given only words its `poll --help` names.
TEST_F(PollRun, HandoffKeepsTheFormForANewerAndAnOlderSuccessor) {
  const auto newer = fs::path(testing_support::vell_binary());
  const auto oldest = write_successor(
      dir_.path() / "oldest-vell",
      "if [ \"$2\" = --help ]; then echo 'Usage: vell poll <ID> [--live] [--once]'; exit 0; fi\n"
      "for word; do\n"
      "  if [ \"$word\" = --monitor ]; then\n"
      "    echo \"USAGE_ERROR: unexpected argument '--monitor'\" >&2; exit 1\n"
      "  fi\n"
      "done\n"
      "unset VELL_HANDOFF_FORM\n"
      "exec '" + newer.string() + "' \"$@\"\n");
  const auto later = write_successor(
      dir_.path() / "later-vell",
      "unset VELL_HANDOFF_FORM CLAUDECODE\n"
      "exec '" + newer.string() + "' \"$@\"\n");
  struct Case {
    std::string id;
    fs::path successor;
    bool monitor;      // the predecessor's --monitor
    bool claude_code;  // CLAUDECODE=1 in its environment
  };
  const Case cases[] = {
      {"n-mon", newer, true, false},  {"n-lines", newer, false, true},
      {"o-mon", oldest, true, false}, {"o-lines", oldest, false, true},
      {"l-mon", later, true, false},  {"l-lines", later, false, true},
  };
  const std::string body(3000, 'b');
  for (const auto& c : cases) {
    auto o = options(c.id);
    o.monitor = c.monitor;
    ScopedEnv claude_code("CLAUDECODE", c.claude_code ? "1" : nullptr);
    ScopedEnv form("VELL_HANDOFF_FORM", nullptr);
    PollChild poll(dir_.path(), o, [&] {
      common::handoff::set_handoff_probe([&] { return c.successor; });
    });
    uint32_t successor = 0;
    ASSERT_TRUE(eventually([&] {
      auto record = info(c.id);
      auto pid = record ? record->pid.as_number() : std::nullopt;
      if (!pid || *pid == static_cast<uint32_t>(poll.pid()) || !registered(c.id)) return false;
      successor = *pid;
      return true;
    })) << c.id << ": " << poll.err();
    common::delivery::deliver_body(c.id, "erin", body);
    const std::string form_seen = c.monitor ? "[Cut at the Monitor's size. Read it whole: "
                                            : "<EVENT-PART seq=\"1/";
    EXPECT_TRUE(poll.wait_out(form_seen)) << c.id << ": " << poll.out();
    ::kill(static_cast<pid_t>(successor), SIGTERM);
    EXPECT_EQ(poll.wait(), 0) << c.id;
    EXPECT_EQ(poll.err(), "") << c.id;
  }
}

// A successor that fails (refusing its words, say) leaves the perch to the
// run that started it, which says so, listens on and tries that file no more.
TEST_F(PollRun, HandoffToASuccessorThatFailsListensOn) {
  const auto runs = dir_.path() / "runs";
  const auto refusing = write_successor(
      dir_.path() / "refusing-vell",
      "[ \"$2\" = --help ] && exit 1\n"  // asked whether it takes --monitor
      "echo run >>'" + runs.string() + "'\n"
      "echo \"USAGE_ERROR: unexpected argument '$1'\" >&2\n"
      "exit 1\n");
  auto o = options("fay");
  o.monitor = true;
  o.timeout = 20;  // many passes, each of which would hand over again
  PollChild poll(dir_.path(), o, [&] {
    common::handoff::set_handoff_probe([&] { return refusing; });
  });
  ASSERT_TRUE(eventually([&] { return poll.err().find("; this poll goes on listening for fay\n") != std::string::npos; }))
      << poll.err();
  EXPECT_TRUE(poll.err().starts_with("USAGE_ERROR: unexpected argument 'poll'\nHANDOFF_FAILED: " +
                                     refusing.string() + " ended with status 1; this poll goes on listening for fay\n"))
      << poll.err();
  ASSERT_TRUE(eventually([&] {
    auto record = info("fay");
    return registered("fay") && record &&
           record->pid == common::types::PidValue::number(static_cast<uint32_t>(poll.pid()));
  })) << poll.err();
  common::delivery::deliver_body("fay", "erin", "still heard");
  EXPECT_TRUE(poll.wait_out("<EVENT type=\"msg\" from=\"erin\">still heard</EVENT>\n")) << poll.out();
  EXPECT_EQ(testing_support::read_file(runs), "run\n");
  poll.stop();
  EXPECT_FALSE(registered("fay"));
}

// A successor that never takes the perch (hung at its start) is given up
// after the bound, as one that fails: ended, said, and the perch heard here
// again.
TEST_F(PollRun, HandoffToASuccessorThatHangsListensOn) {
  const auto pid_file = dir_.path() / "hung.pid";
  const auto hanging = write_successor(dir_.path() / "hanging-vell",
                                       "echo $$ >'" + pid_file.string() + "'\nexec sleep 1000\n");
  ScopedEnv take("VELL_TEST_HANDOFF_TAKE_SECS", "1");
  PollChild poll(dir_.path(), options("gus"), [&] {
    common::handoff::set_handoff_probe([&] { return hanging; });
  });
  ASSERT_TRUE(eventually([&] { return poll.err().find(" goes on listening for gus\n") != std::string::npos; }))
      << poll.err();
  EXPECT_EQ(poll.err(), "HANDOFF_FAILED: " + hanging.string() +
                            " did not take the perch within 1 s; this poll goes on listening for gus\n");
  auto text = testing_support::read_file(pid_file);
  if (!text.empty() && text.back() == '\n') text.pop_back();
  auto hung = common::proc::parse_pid(text, common::proc::PidRange::Signalable,
                                      common::proc::PidWidth::Kernel);
  ASSERT_TRUE(hung) << text;
  EXPECT_TRUE(eventually([&] { return !common::proc::is_process_alive(*hung); }));
  ASSERT_TRUE(eventually([&] {
    auto record = info("gus");
    return registered("gus") && record &&
           record->pid == common::types::PidValue::number(static_cast<uint32_t>(poll.pid()));
  })) << poll.err();
  common::delivery::deliver_body("gus", "erin", "heard again");
  EXPECT_TRUE(poll.wait_out("<EVENT type=\"msg\" from=\"erin\">heard again</EVENT>\n")) << poll.out();
  poll.stop();
  EXPECT_FALSE(registered("gus"));
}

// A poll that could not register leaves no dead pid behind, or the perch
// would read as offline once the registry is mended.
TEST_F(PollRun, FailedRegistrationLeavesNoDeadPid) {
  fs::create_directories(common::vellary::vellary_dir() / common::registry::REGISTRY_FILE / "x");
  PollChild poll(dir_.path(), options("bob"));
  EXPECT_EQ(poll.wait(), 1);
  EXPECT_TRUE(poll.err().starts_with("POLL_FAILED: Failed to register address: ")) << poll.err();
  auto record = info("bob");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->pid, common::types::PidValue::text("BUSY"));
}

TEST_F(PollRun, InvalidIdIsRefused) {
  PollChild poll(dir_.path(), options("../x"));
  EXPECT_EQ(poll.wait(), 1);
  EXPECT_EQ(poll.err(), "INVALID_ID: ../x\n");
}

}  // namespace
