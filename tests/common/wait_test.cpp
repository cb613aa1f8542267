/*
 * Checks how a wait ends, whether by deadline, ready descriptor, signal or system error, and how a
 * folder watch tells of changes through its descriptor. The signal cases send SIGUSR1 to the test
 * itself while it is blocked, then look at whether the wait lets it in. The folder cases repeat
 * one cycle: arm the watch, see it quiet, change something, see it readable, and arm it again
 * before the next change. Upper time bounds are loose so that a busy machine does not fail them.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

#include "common/fd.h"
#include "common/wait.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::TempDir;
using testing_support::write_file;
using common::wait::Clock;
using common::wait::FolderWatch;
using common::wait::SignalsHeld;
using common::wait::Woke;

struct Pipe {
  common::fd::Fd read, write;
  Pipe() {
    int ends[2];
    // EXPECT rather than ASSERT, because a fatal assertion returns from its function and cannot be
    // used in a constructor.
    EXPECT_EQ(::pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
    read = common::fd::Fd(ends[0]);
    write = common::fd::Fd(ends[1]);
  }
};

// Of this type because a signal handler writes it while ordinary code reads it.
volatile sig_atomic_t usr1_taken = 0;
void take_usr1(int) { usr1_taken = 1; }

// SIGUSR1 runs `take_usr1` while the case runs; the disposition and a
// signal left pending are put back as they were.
class Usr1 {
 public:
  Usr1() {
    struct sigaction sa {};
    sa.sa_handler = take_usr1;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGUSR1, &sa, &old_);
    usr1_taken = 0;
  }
  ~Usr1() {
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    // A zero timeout takes a pending SIGUSR1 if there is one and returns at once if not. Left
    // pending, it would later meet the restored disposition, whose default ends the process.
    timespec zero{0, 0};
    (void)::sigtimedwait(&usr1, nullptr, &zero);
    ::sigaction(SIGUSR1, &old_, nullptr);
  }

 private:
  struct sigaction old_ {};
};

constexpr int USR1[] = {SIGUSR1};

bool blocked(int sig) {
  sigset_t now;
  ::pthread_sigmask(SIG_SETMASK, nullptr, &now);
  // With a null new set the call changes nothing and just reports the current mask.
  return sigismember(&now, sig) == 1;
}

// Whether `w`'s descriptor is readable now, without waiting.
bool told(const FolderWatch& w) {
  pollfd p{w.fd(), POLLIN, 0};
  // A deadline of now makes this a single look. Nothing is read from the descriptor, so it stays
  // readable until the watch is armed again.
  return common::wait::until({&p, 1}, Clock::now()) == Woke::Ready;
}

TEST(Wait, ADeadlineAloneIsWaitedOutWhole) {
  auto start = Clock::now();
  EXPECT_EQ(common::wait::until({}, start + 30ms), Woke::Deadline);
  EXPECT_GE(Clock::now() - start, 30ms);
}

TEST(Wait, ADeadlinePassedLooksOnceWithoutWaiting) {
  Pipe p;
  pollfd fd{p.read.get(), POLLIN, 0};
  EXPECT_EQ(common::wait::until({&fd, 1}, Clock::now() - 1h), Woke::Deadline);
  ASSERT_EQ(::write(p.write.get(), "a", 1), 1);
  // The earliest time the clock can express: working out the time left by plain subtraction could
  // overflow, yet the descriptor must still be looked at once.
  EXPECT_EQ(common::wait::until({&fd, 1}, Clock::time_point::min()), Woke::Ready);
  EXPECT_NE(fd.revents & POLLIN, 0);
}

TEST(Wait, ADescriptorThatTurnsReadyEndsTheWait) {
  Pipe p;
  ASSERT_EQ(::write(p.write.get(), "a", 1), 1);
  // The write end asks for no events, so its entry must come back empty although the pipe has
  // room. The read end alone ends the wait, which has no real deadline.
  pollfd fds[] = {{p.write.get(), 0, 0}, {p.read.get(), POLLIN, 0}};
  auto start = Clock::now();
  EXPECT_EQ(common::wait::until(fds, Clock::time_point::max()), Woke::Ready);
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_EQ(fds[0].revents, 0);
  EXPECT_NE(fds[1].revents & POLLIN, 0);
}

TEST(Wait, ASignalHeldBackIsTakenByTheWaitAtOnce) {
  Usr1 handler;
  ASSERT_FALSE(blocked(SIGUSR1));
  {
    SignalsHeld held(USR1);
    EXPECT_TRUE(blocked(SIGUSR1));
    // The mask for the wait leaves the signal out, so it can arrive during the wait and at no
    // other moment of this block.
    EXPECT_FALSE(sigismember(&held.wait_mask(), SIGUSR1));
    // Sent between a look and the wait: pending until the wait lets it in.
    ::raise(SIGUSR1);
    EXPECT_EQ(usr1_taken, 0);
    auto start = Clock::now();
    EXPECT_EQ(common::wait::until({}, start + 10s, &held.wait_mask()), Woke::Signal);
    EXPECT_LT(Clock::now() - start, 5s);
    EXPECT_EQ(usr1_taken, 1);
    // The wait put the blocking mask back on its way out; the end of the block then restores the
    // mask from before.
    EXPECT_TRUE(blocked(SIGUSR1));
  }
  EXPECT_FALSE(blocked(SIGUSR1));
}

TEST(Wait, WithoutAMaskABlockedSignalStaysPending) {
  // Declared before the hold, so it is destroyed after it: the pending signal is let in while
  // `take_usr1` is still installed, not the default action.
  Usr1 handler;
  SignalsHeld held(USR1);
  ::raise(SIGUSR1);
  EXPECT_EQ(common::wait::until({}, Clock::now() + 20ms), Woke::Deadline);
  EXPECT_EQ(usr1_taken, 0);
  sigset_t pending;
  ::sigpending(&pending);
  EXPECT_TRUE(sigismember(&pending, SIGUSR1));
}

TEST(Wait, HeldSignalsAlreadyBlockedStayBlockedAfterwards) {
  SignalsHeld outer(USR1);
  {
    SignalsHeld inner(USR1);
    // The wait mask lets the signal in even though it was blocked beforehand, while the end of the
    // inner hold must not unblock what the outer one still holds.
    EXPECT_FALSE(sigismember(&inner.wait_mask(), SIGUSR1));
  }
  EXPECT_TRUE(blocked(SIGUSR1));
}

TEST(Wait, MoreDescriptorsThanMayBeOpenIsTheSystemsError) {
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit few = old;
  // Just the soft limit is lowered, so the process may raise it again without privileges.
  few.rlim_cur = 16;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &few), 0);
  // Seventeen entries against a limit of 16. Entries with descriptor -1 are ignored by poll, so
  // the count alone can cause the error.
  std::vector<pollfd> fds(17, pollfd{-1, 0, 0});
  auto woke = common::wait::until(fds, Clock::now());
  ::setrlimit(RLIMIT_NOFILE, &old);
  // Checked after the limit is restored, since a failed ASSERT returns at once and would leave
  // later tests with 16 descriptors.
  ASSERT_FALSE(woke);
  EXPECT_EQ(woke.error(), std::errc::invalid_argument);
}

TEST(FolderWatch, AFolderStillToBeMadeIsWatchedFromAbove) {
  TempDir dir;
  fs::path perch = dir / "perches" / "a";
  auto w = FolderWatch::open(perch);
  ASSERT_TRUE(w.valid());
  w.rearm();
  EXPECT_FALSE(told(w));
  fs::create_directory(dir / "perches");
  EXPECT_TRUE(told(w));
  // Arming again clears the notice and moves the watch down to "perches", the deepest folder that
  // now exists; without it the making of "a" could go unseen.
  w.rearm();
  EXPECT_FALSE(told(w));
  fs::create_directory(perch);
  EXPECT_TRUE(told(w));
  w.rearm();
  EXPECT_FALSE(told(w));
  write_file(perch / "info.json.tmp", "x");
  EXPECT_TRUE(told(w));
  w.rearm();
  // A rename within the folder counts as a change too, so a file written aside and moved into
  // place is noticed.
  fs::rename(perch / "info.json.tmp", perch / "info.json");
  EXPECT_TRUE(told(w));
  w.rearm();
  EXPECT_FALSE(told(w));
}

TEST(FolderWatch, FoldersMadeBeforeTheFirstArmingAreWatchedAtOnce) {
  TempDir dir;
  fs::path perch = dir / "perches" / "a";
  // The path ends in a slash here, which must name the same folder as without it.
  auto w = FolderWatch::open(perch / "");
  fs::create_directories(perch);
  w.rearm();
  // Folders made before the arming are no news, but the write below is told without another
  // arming, so the watch already sits on the folder itself.
  EXPECT_FALSE(told(w));
  write_file(perch / "ready", "x");
  EXPECT_TRUE(told(w));
}

// The folder removed, or moved away (what is then written into it is no
// change of the folder watched), and made again.
TEST(FolderWatch, AFolderThatGoesIsWatchedAgainOnceMadeAgain) {
  struct Case {
    const char* how;
    void (*go)(const fs::path& folder, const fs::path& elsewhere);
  } cases[] = {
      {"removed", [](const fs::path& folder, const fs::path&) { fs::remove(folder); }},
      {"moved away", [](const fs::path& folder, const fs::path& to) { fs::rename(folder, to); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    TempDir dir;
    fs::path perch = dir / "a";
    fs::create_directory(perch);
    auto w = FolderWatch::open(perch);
    w.rearm();
    c.go(perch, dir / "b");
    EXPECT_TRUE(told(w));
    w.rearm();
    // True in the "moved away" case alone. The watch must have let go of the moved folder, or the
    // write into "b" would be told.
    if (fs::exists(dir / "b")) {
      write_file(dir / "b" / "ready", "x");
      EXPECT_FALSE(told(w));
    }
    // With the folder gone, the arming above watches its parent, so making it again is told before
    // anything is written into it.
    fs::create_directory(perch);
    EXPECT_TRUE(told(w));
    w.rearm();
    EXPECT_FALSE(told(w));
    write_file(perch / "ready", "x");
    EXPECT_TRUE(told(w));
  }
}

TEST(FolderWatch, AFileInTheWayIsNoFolderToWatch) {
  TempDir dir;
  write_file(dir / "a", "x");
  // "a" is a plain file, so "a/b" cannot exist. The watch stays valid and quiet, and tells once
  // the file is out of the way.
  auto w = FolderWatch::open(dir / "a" / "b");
  w.rearm();
  ASSERT_TRUE(w.valid());
  EXPECT_FALSE(told(w));
  fs::remove(dir / "a");
  EXPECT_TRUE(told(w));
}

}  // namespace
