// The Monitor's output of a running poll, in a forked copy of this test
// binary whose standard output is a full disk: what it cannot write waits
// in the spool.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/delivery.h"
#include "common/registry.h"
#include "common/spool.h"
#include "common/vellary/home.h"
#include "support/child.h"
#include "support/run.h"
#include "support/temp_dir.h"
#include "vell/poll.h"
#include "vell/poll/loop_limits.h"

namespace poll_monitor_writer_test {

namespace fs = std::filesystem;
using testing_support::eventually;

// Clears the hand-off and session variables that the test run may have inherited, since the forked
// poll would inherit them too. The members are built in the order of their declaration, so the
// fresh home exists before the environment changes and outlives them.
class MonitorWriter : public testing::Test {
 protected:
  MonitorWriter()
      : wrapper_(common::handoff::UNDER_WRAPPER_ENV, nullptr),
        child_(vell::poll::HANDOFF_CHILD_ENV, nullptr),
        session_("VELL_SESSION_ID", nullptr) {}

  // `vell poll bob --monitor` writing to /dev/full; its stderr to a file.
  testing_support::Child start_poll() {
    vell::poll::PollOptions o;
    o.id = "bob";
    o.monitor = true;
    fs::path err = dir_.path() / "err.txt";
    err_ = err;
    return testing_support::Child::fork([o, err] {
      // Opening /dev/full succeeds and each write to it fails with ENOSPC, which gives the "No
      // space left on device" in FAILED.
      int out = ::open("/dev/full", O_WRONLY);
      int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(out, 1);
      ::dup2(fd, 2);
      return vell::poll::run_poll(o);
    });
  }
  std::vector<std::string> pending() {
    std::vector<std::string> bodies;
    // Gives the bodies in the order of the rows, so the tests check order as well as content.
    auto rows = common::spool::peek_all("bob", common::vellary::vellary_dir());
    EXPECT_TRUE(rows);
    if (rows) {
      for (const auto& row : *rows) bodies.push_back(row.body);
    }
    return bodies;
  }
  std::string err() const { return testing_support::read_file(err_); }

  testing_support::FreshHome dir_;
  testing_support::ScopedEnv wrapper_, child_, session_;
  fs::path err_;
};

constexpr const char* FAILED = "OUTPUT_FAILED: poll bob cannot write its output: No space left on device\n";

TEST_F(MonitorWriter, ARowItCouldNotWriteStaysPending) {
  ASSERT_TRUE(common::spool::spool_message("bob", "alice", "first", common::vellary::vellary_dir()));
  ASSERT_TRUE(common::spool::spool_message("bob", "alice", "second", common::vellary::vellary_dir()));
  // Both rows are in the spool before the poll starts. It ends with status 1, and neither the row
  // it tried to print nor the one behind it may be lost or change places.
  EXPECT_EQ(start_poll().wait_status(), 1);
  EXPECT_EQ(err(), FAILED);
  EXPECT_EQ(pending(), (std::vector<std::string>{"first", "second"}));
}

TEST_F(MonitorWriter, AFrameItCouldNotWriteWaitsInTheSpool) {
  auto poll = start_poll();
  // Waits for the poll's address to be in the registry, so that the message can be pushed to a
  // running poll; sent earlier, it could find no listener.
  ASSERT_TRUE(eventually([] {
    return common::registry::lookup_address("bob", common::vellary::vellary_dir()).has_value();
  }));
  auto sent = common::delivery::deliver_message("bob", "alice", "pushed");
  // Any route but Lost will do here; what matters is that the body is in the spool exactly once
  // after the poll has ended.
  EXPECT_NE(sent.route, common::delivery::Route::Lost) << sent.error;
  EXPECT_EQ(poll.wait_status(), 1);
  EXPECT_EQ(err(), FAILED);
  EXPECT_EQ(pending(), (std::vector<std::string>{"pushed"}));
}

}  // namespace poll_monitor_writer_test
