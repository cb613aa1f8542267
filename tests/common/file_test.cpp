#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/file.h"
#include "common/process.h"
#include "support/child.h"
#include "support/machine_scale.h"
#include "support/processes.h"
#include "support/temp_dir.h"

namespace {

using testing_support::TempDir;

class File : public ::testing::Test {
 protected:
  TempDir t;
  std::filesystem::path h = t.path();
};

// Both replacements, flushed to the disk or not (a cache): whole, private,
// no temporary left, never a folder made.
TEST_F(File, AtomicWriteReplacesWholeAndLeavesNoTemporary) {
  using Write = std::expected<void, std::error_code> (*)(const std::filesystem::path&,
                                                         std::string_view);
  const std::pair<const char*, Write> writers[] = {
      {"record", [](const std::filesystem::path& f, std::string_view text) {
         return common::file::atomic_write_string(f, text);
       }},
      {"cache", common::file::replace_cache_file},
  };
  for (const auto& [name, write] : writers) {
    auto folder = h / name;
    std::filesystem::create_directories(folder);
    auto target = folder / "cursor";
    ASSERT_TRUE(write(target, "one")) << name;
    ASSERT_TRUE(write(target, "two")) << name;
    EXPECT_EQ(testing_support::read_file(target), "two") << name;
    size_t entries = 0;
    for (auto& e : std::filesystem::directory_iterator(folder)) {
      (void)e;
      ++entries;
    }
    EXPECT_EQ(entries, 1u) << name;
    struct stat st{};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;

    auto missing = folder / "no-such-folder" / "cursor";
    EXPECT_FALSE(write(missing, "x")) << name;
    EXPECT_FALSE(std::filesystem::exists(folder / "no-such-folder")) << name;
  }
}

TEST_F(File, ConcurrentAtomicWritersNeverTearAFile) {
  auto target = h / "record.json";
  const std::string a(200000, 'a'), b(100000, 'b');
  std::vector<testing_support::Child> kids;
  for (int k = 0; k < 4; ++k) {
    kids.push_back(testing_support::Child::fork([&, k] {
      for (int i = 0; i < 200; ++i) {
        if (!common::file::atomic_write_string(target, (k % 2) ? a : b)) return 1;
      }
      return 0;
    }));
  }
  for (int i = 0; i < 400; ++i) {
    std::string got = testing_support::read_file(target);
    if (!got.empty()) {
      ASSERT_TRUE(got == a || got == b) << "torn read of " << got.size();
    }
  }
  for (auto& kid : kids) {
    EXPECT_EQ(kid.wait_status(), 0);
  }
  for (auto& e : std::filesystem::directory_iterator(h)) {
    EXPECT_EQ(e.path().filename(), "record.json") << "left behind: " << e.path();
  }
}

// A writer that names its temporary owns that name: whatever stands there
// (a killed writer's leftover, a link, a FIFO) is removed first, nothing is
// written through it, and no temporary is left. The mode is the one asked
// for, flushed or not.
TEST_F(File, ANamedTemporaryIsMadeAnew) {
  namespace fs = std::filesystem;
  auto target = h / "kept.json";
  auto tmp = h / "kept.json.tmp";
  auto elsewhere = h / "not-to-touch";
  testing_support::write_file(elsewhere, "mine");
  struct Case {
    const char* planted;
    common::file::Replacement how;
  } cases[] = {
      {"nothing", {.temporary_suffix = ".tmp"}},
      {"leftover", {.temporary_suffix = ".tmp"}},
      {"link", {.flush = false, .temporary_suffix = ".tmp"}},
      {"fifo", {.mode = 0640, .temporary_suffix = ".tmp"}},
  };
  for (const auto& c : cases) {
    std::string planted = c.planted;
    if (planted == "leftover") testing_support::write_file(tmp, "half a rec");
    if (planted == "link") fs::create_symlink(elsewhere, tmp);
    if (planted == "fifo") {
      ASSERT_EQ(::mkfifo(tmp.c_str(), 0600), 0);
    }
    auto done = std::async(std::launch::async, [&] {
      return common::file::atomic_write_string(target, planted, c.how);
    });
    ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready) << planted;
    ASSERT_TRUE(done.get()) << planted;
    EXPECT_EQ(testing_support::read_file(target), planted);
    EXPECT_EQ(testing_support::read_file(elsewhere), "mine") << planted;
    std::error_code ec;
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmp, ec))) << planted;
    struct stat st{};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, c.how.mode) << planted;
  }
  // The folder holds the target and the untouched file only.
  size_t entries = 0;
  for (auto& e : fs::directory_iterator(h)) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 2u);
}

// One test of "a regular file of the user's own", on what fstat or lstat
// told.
TEST_F(File, OwnedRegularTakesOnlyTheUsersRegularFiles) {
  namespace fs = std::filesystem;
  using common::file::Owned;
  testing_support::write_file(h / "f", "text");
  fs::create_symlink(h / "f", h / "link");
  fs::create_directories(h / "folder");
  ASSERT_EQ(::mkfifo((h / "fifo").c_str(), 0600), 0);
  struct Case {
    const char* name;
    Owned lstat_says;
    Owned stat_says;
  } cases[] = {
      {"f", Owned::Yes, Owned::Yes},
      {"link", Owned::NotRegular, Owned::Yes},
      {"folder", Owned::NotRegular, Owned::NotRegular},
      {"fifo", Owned::NotRegular, Owned::NotRegular},
  };
  for (const auto& c : cases) {
    struct stat st{};
    ASSERT_EQ(::lstat((h / c.name).c_str(), &st), 0) << c.name;
    EXPECT_EQ(common::file::owned_regular(st), c.lstat_says) << c.name;
    ASSERT_EQ(::stat((h / c.name).c_str(), &st), 0) << c.name;
    EXPECT_EQ(common::file::owned_regular(st), c.stat_says) << c.name;
  }
  // Another user's file, as its stat would tell: regular, but not ours.
  struct stat theirs{};
  ASSERT_EQ(::stat((h / "f").c_str(), &theirs), 0);
  theirs.st_uid = ::geteuid() + 1;
  EXPECT_EQ(common::file::owned_regular(theirs), Owned::OtherUser);
  theirs.st_mode = S_IFDIR | 0700;
  EXPECT_EQ(common::file::owned_regular(theirs), Owned::NotRegular);
}

}  // namespace

namespace {

// Whatever stands where a file is expected, the read ends at once: a
// regular file within the bound is read, anything else is an error.
TEST_F(File, BoundedReadTakesOnlyARegularFileWithinTheBound) {
  namespace fs = std::filesystem;
  using common::file::Links;
  fs::create_directories(h / "real");
  testing_support::write_file(h / "real" / "f", "text");
  testing_support::write_file(h / "big", std::string(2000, 'x'));
  ASSERT_EQ(::mkfifo((h / "fifo").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", h / "zero");
  fs::create_symlink(h / "real" / "f", h / "link");
  fs::create_symlink(h / "real", h / "dirlink");
  struct Case {
    fs::path file;
    Links links;
    std::optional<std::errc> error;  // none: reads "text" or the big file
  } cases[] = {
      {h / "real" / "f", Links::Refuse, std::nullopt},
      {h / "link", Links::Follow, std::nullopt},
      {h / "link", Links::Refuse, std::errc::too_many_symbolic_link_levels},
      {h / "fifo", Links::Refuse, std::errc::invalid_argument},
      {h / "fifo", Links::Follow, std::errc::invalid_argument},
      {h / "zero", Links::Follow, std::errc::invalid_argument},
      {h / "zero", Links::Refuse, std::errc::too_many_symbolic_link_levels},
      {h / "real", Links::Refuse, std::errc::invalid_argument},
      {h / "big", Links::Refuse, std::errc::file_too_large},
      {h / "none", Links::Refuse, std::errc::no_such_file_or_directory},
  };
  for (const auto& c : cases) {
    auto text = common::file::read_regular_file(c.file, 1000, c.links);
    if (!c.error) {
      EXPECT_EQ(text.value_or("?"), "text") << c.file;
    } else {
      ASSERT_FALSE(text) << c.file;
      EXPECT_EQ(text.error(), std::make_error_code(*c.error)) << c.file;
    }
  }

  // Below a folder, no part of the path may be a link.
  auto under = [&](const fs::path& rel) { return common::file::read_regular_under(h, rel, 1000); };
  EXPECT_EQ(under("real/f").value_or("?"), "text");
  EXPECT_FALSE(under("dirlink/f"));
  EXPECT_EQ(under("link").error(), std::make_error_code(std::errc::too_many_symbolic_link_levels));
  EXPECT_EQ(under("fifo").error(), std::make_error_code(std::errc::invalid_argument));
  EXPECT_EQ(under("../x").error(), std::make_error_code(std::errc::invalid_argument));
  EXPECT_EQ(under("real/none").error(), std::make_error_code(std::errc::no_such_file_or_directory));
  // Another user's file there is not read (only root can give one away).
  if (::geteuid() == 0) {
    testing_support::write_file(h / "real" / "theirs", "their text");
    ASSERT_EQ(::chown((h / "real" / "theirs").c_str(), 65534, 65534), 0);
    EXPECT_EQ(under("real/theirs").error(), std::make_error_code(std::errc::operation_not_permitted));
    EXPECT_EQ(common::file::read_failure_text(under("real/theirs").error(), 1000),
              "owned by another user");
  }
}

// A record's whole read takes a regular file, through a link, and nothing
// else: a FIFO in its place must not wait for a writer, and a folder,
// socket or device reads as unreadable.
TEST_F(File, WholeReadTakesOnlyARegularFile) {
  namespace fs = std::filesystem;
  testing_support::write_file(h / "f", "text");
  fs::create_symlink(h / "f", h / "link");
  ASSERT_EQ(::mkfifo((h / "fifo").c_str(), 0600), 0);
  fs::create_directories(h / "folder");
  fs::create_symlink("/dev/null", h / "null");
  int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string sock_path = (h / "sock").string();
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, sock_path.c_str(), sock_path.size() + 1);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  struct Case {
    const char* name;
    bool reads;
  } cases[] = {
      {"f", true},      {"link", true},  {"fifo", false},
      {"folder", false}, {"null", false}, {"sock", false},
  };
  for (const auto& c : cases) {
    fs::path file = h / c.name;
    auto read = std::async(std::launch::async, [file] { return common::file::read_to_string(file); });
    if (read.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      // Let the blocked open go before failing.
      ::close(::open(file.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
      ADD_FAILURE() << c.name << ": the read waited for a writer";
      read.wait();
      continue;
    }
    auto text = read.get();
    if (c.reads) {
      EXPECT_EQ(text.value_or("?"), "text") << c.name;
    } else {
      EXPECT_FALSE(text) << c.name;
    }
  }
  ::close(sock);
}

// Whole reads meet every size the same way, whatever the room they start
// with: a file read in one go, a pipe in doubling pieces, each held to its
// bound, and a stream read directly or, once stdio holds part of it or when
// it has no descriptor, through stdio, so that nothing is lost.
TEST_F(File, WholeReadsKeepEveryByteAndTheirBound) {
  auto text_of = [](size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
    return s;
  };
  // A pipe fed by a thread, read end first; the writer ends on its own,
  // whatever the reader takes.
  auto piped = [](std::string text) {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    std::thread([fd = fds[1], text = std::move(text)] {
      (void)common::file::write_all(fd, text);
      ::close(fd);
    }).detach();
    return fds[0];
  };
  common::process::ignore_broken_pipe();
  const auto too_large = std::make_error_code(std::errc::file_too_large);
  for (size_t n : {size_t{0}, size_t{1}, size_t{1023}, size_t{1024}, size_t{1025}, size_t{70000},
                   size_t{(1 << 20) + 3}}) {
    std::string text = text_of(n);
    testing_support::write_file(h / "f", text);
    EXPECT_EQ(common::file::read_regular_file(h / "f", n).value_or("?"), text) << n;
    if (n > 0) {
      EXPECT_EQ(common::file::read_regular_file(h / "f", n - 1).error(), too_large) << n;
    }

    int fd = piped(text);
    EXPECT_EQ(common::file::read_fd_to_string(fd, n).value_or("?"), text) << n;
    ::close(fd);
    if (n > 0) {
      fd = piped(text);
      EXPECT_EQ(common::file::read_fd_to_string(fd, n - 1).error(), too_large) << n;
      ::close(fd);
    }

    for (size_t bound : {n, n + 1, SIZE_MAX}) {
      std::FILE* fresh = ::fdopen(piped(text), "r");
      EXPECT_EQ(common::file::read_stream(fresh, bound), text) << n;
      std::fclose(fresh);
    }
    if (n > 0) {
      std::FILE* fresh = ::fdopen(piped(text), "r");
      EXPECT_EQ(common::file::read_stream(fresh, n - 1).error(), too_large) << n;
      std::fclose(fresh);
      // What stdio holds already counts toward the bound like the rest.
      std::FILE* begun = ::fdopen(piped(text), "r");
      EXPECT_EQ(std::fgetc(begun), 'a');
      EXPECT_EQ(common::file::read_stream(begun, n - 1), text.substr(1)) << n;
      std::fclose(begun);
      if (n > 1) {
        begun = ::fdopen(piped(text), "r");
        EXPECT_EQ(std::fgetc(begun), 'a');
        EXPECT_EQ(common::file::read_stream(begun, n - 2).error(), too_large) << n;
        std::fclose(begun);
      }
      // A stream in memory, which has no descriptor to read.
      std::FILE* memory = ::fmemopen(text.data(), text.size(), "r");
      EXPECT_EQ(common::file::read_stream(memory, n), text) << n;
      std::fclose(memory);
      memory = ::fmemopen(text.data(), text.size(), "r");
      EXPECT_EQ(common::file::read_stream(memory, n - 1).error(), too_large) << n;
      std::fclose(memory);
    }
  }
}

// A lock's wait is bounded, a waiter gets the lock once it is let go, and a
// wait that ran out keeps nothing: the lock is free again after the release.
TEST_F(File, ALockWaitIsBoundedAndAWaitGivenUpKeepsNothing) {
  namespace file = common::file;
  using std::chrono::milliseconds;
  auto lock_path = h / "record.lock";
  auto first = file::FileLock::acquire(lock_path, milliseconds(1000));
  ASSERT_TRUE(first.has_value()) << first.error().message();
  std::optional<file::FileLock> held(std::move(*first));

  auto late = file::FileLock::acquire(lock_path, milliseconds(50));
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error(), std::errc::timed_out);

  auto waiter = std::async(std::launch::async,
                           [&] { return file::FileLock::acquire(lock_path, milliseconds(30000)); });
  std::this_thread::sleep_for(milliseconds(100));
  held.reset();
  auto got = waiter.get();
  ASSERT_TRUE(got.has_value()) << got.error().message();
  { auto released = std::move(*got); }
  auto again = file::FileLock::acquire(lock_path, milliseconds(30000));
  EXPECT_TRUE(again.has_value()) << again.error().message();
}

// This process's threads and open descriptors.
std::pair<int, int> threads_and_descriptors() {
  std::ifstream status("/proc/self/status");
  int threads = 0;
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Threads:")) threads = std::stoi(line.substr(8));
  }
  int descriptors = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++descriptors;
  }
  return {threads, descriptors};
}

namespace file = common::file;
using std::chrono::milliseconds;

// A lock file that another process holds until the case ends it.
class FileLockHeld : public File {
 protected:
  std::filesystem::path lock_path = h / "record.lock";
  testing_support::Child holder = testing_support::hold_lock(lock_path);
};

// However often a wait runs out while another process keeps the lock, this
// one keeps one waiting thread and descriptor for it; once a whole wait has
// run out, a later one ends at once, and says how long this process has
// waited and that another process holds the lock. At the release the waiter
// left behind lets the lock go, and is gone.
TEST_F(FileLockHeld, WaitsThatRunOutBehindOneHolderKeepOneWaiterAndSayWhoHoldsIt) {
  ASSERT_TRUE(holder.running());
  auto before = threads_and_descriptors();

  auto late = file::FileLock::acquire(lock_path, milliseconds(20));
  for (int i = 0; i < 20; ++i) {
    late = file::FileLock::acquire(lock_path, milliseconds(20));
    ASSERT_FALSE(late.has_value());
    EXPECT_EQ(late.error(), std::errc::timed_out);
  }
  std::this_thread::sleep_for(milliseconds(100));
  late = file::FileLock::acquire(lock_path, milliseconds(20));
  ASSERT_FALSE(late.has_value());
  auto during = threads_and_descriptors();
  EXPECT_LE(during.first, before.first + 1);
  EXPECT_LE(during.second, before.second + 1);
  EXPECT_EQ(late.error().category(), file::lock_held(milliseconds(0)).category());
  EXPECT_GE(late.error().value(), 100);
  EXPECT_TRUE(late.error().message().starts_with("locked by another process (waited ") &&
              late.error().message().ends_with(" s)"))
      << late.error().message();
  EXPECT_EQ(file::lock_held(milliseconds(10000)).message(),
            "locked by another process (waited 10.0 s)");
  EXPECT_EQ(file::lock_held(milliseconds(0)).message(), "locked by another process");

  holder.kill();
  ASSERT_EQ(holder.wait_status(), 128 + SIGKILL);
  {
    auto again = file::FileLock::acquire(lock_path, testing_support::machine_scale::hang_bound(
                                                        std::chrono::seconds(10)));
    ASSERT_TRUE(again.has_value()) << again.error().message();
  }
  // The waiter may have lost the freed lock to that call's own first try,
  // and then gets it only once it is let go again.
  auto until = std::chrono::steady_clock::now() +
               testing_support::machine_scale::hang_bound(std::chrono::seconds(10));
  while (threads_and_descriptors().first > before.first &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  EXPECT_EQ(threads_and_descriptors().first, before.first);
}

// A forked copy of this process has none of its waiting threads: it waits
// for the lock on its own, and gets it at the release.
TEST_F(FileLockHeld, AForkedCopyWaitsForALockOnItsOwn) {
  ASSERT_TRUE(holder.running());
  ASSERT_FALSE(file::FileLock::acquire(lock_path, milliseconds(20)).has_value());

  int waiting[2];
  ASSERT_EQ(::pipe(waiting), 0);
  auto copy = testing_support::Child::fork([&] {
    if (::write(waiting[1], "x", 1) != 1) return 2;
    auto lock = file::FileLock::acquire(
        lock_path, testing_support::machine_scale::hang_bound(std::chrono::seconds(20)));
    return lock ? 0 : 1;
  });
  ::close(waiting[1]);
  char byte = 0;
  EXPECT_EQ(::read(waiting[0], &byte, 1), 1);
  ::close(waiting[0]);
  std::this_thread::sleep_for(milliseconds(100));
  holder.kill();
  EXPECT_EQ(copy.wait_status(), 0);
}

}  // namespace
