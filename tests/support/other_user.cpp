/*
 * Makes a temporary system user for a test, runs commands as that user and removes the user again.
 * It also copies the binaries to a folder the user can reach. Both parts need every folder on the
 * way to be passable for others, so each checks this and gives the first closed folder as the
 * error.
 */
#include "support/other_user.h"

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <utility>

#include "support/fake_claude.h"

namespace testing_support {
namespace fs = std::filesystem;

namespace {

constexpr fs::perms OPEN = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec;

// Whether others may pass through every folder from the root down to `dir`.
std::optional<fs::path> closed_folder_above(const fs::path& dir) {
  // Grows from the root one part at a time: for /tmp/a/b with a at mode 0700, the answer is
  // /tmp/a. No value means that no closed folder was found.
  fs::path at;
  for (const auto& part : dir) {
    at /= part;
    struct stat st {};
    // A part that does not exist yet is passed over, not taken as closed.
    if (::stat(at.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    if ((st.st_mode & S_IXOTH) == 0) return at;
  }
  return std::nullopt;
}

}  // namespace

std::expected<OtherUser, std::string> OtherUser::create(const fs::path& home) {
  if (::geteuid() != 0) return std::unexpected("only root can make a second user");
  // The case's own folders, below the system's temporary folder, are opened.
  fs::path tmp = fs::temp_directory_path();
  std::error_code ec;
  // With /tmp as the temporary folder and /tmp/a/b/home as home, this opens /tmp/a/b, then /tmp/a.
  // The slash in the prefix ends the climb before /tmp itself. A failed change is not reported
  // here; the check below finds a folder that stayed closed.
  for (fs::path at = home.parent_path(); at.string().starts_with(tmp.string() + "/");
       at = at.parent_path()) {
    fs::permissions(at, OPEN, ec);
  }
  if (auto closed = closed_folder_above(home.parent_path())) {
    return std::unexpected("others cannot enter " + closed->string());
  }
  OtherUser user;
  // The process id keeps apart the users of test processes that run at once.
  user.name_ = "vt" + std::to_string(::getpid());
  user.home_ = home;
  if (testing_support::run({"useradd", "-M", "-N", "-d", home.string(), "-s", "/usr/sbin/nologin", user.name_})
          .status != 0) {
    return std::unexpected("useradd failed");
  }
  const passwd* pw = ::getpwnam(user.name_.c_str());
  if (pw == nullptr) {
    (void)testing_support::run({"userdel", user.name_});
    return std::unexpected("the new user is not in the user database");
  }
  user.uid_ = pw->pw_uid;
  user.gid_ = pw->pw_gid;
  fs::create_directories(home, ec);
  if (::chown(home.c_str(), user.uid_, user.gid_) != 0) {
    return std::unexpected("cannot give " + home.string() + " to the user");
  }
  return user;
}

// The exchange leaves the moved-from name empty, and an empty name makes the destructor return at
// once, so the user is deleted by one owner.
OtherUser::OtherUser(OtherUser&& other) noexcept
    : name_(std::exchange(other.name_, {})),
      uid_(other.uid_),
      gid_(other.gid_),
      home_(std::move(other.home_)) {}

OtherUser::~OtherUser() {
  if (name_.empty()) return;
  // Before `userdel`, which refuses a user whose processes run.
  end_processes();
  (void)testing_support::run({"userdel", name_});
}

void OtherUser::end_processes() const {
  for (const auto& e : fs::directory_iterator("/proc")) {
    struct stat st {};
    // Entries of /proc that are not numbers give 0 here and are dropped by the test for pid > 1.
    pid_t pid = static_cast<pid_t>(std::atoi(e.path().filename().c_str()));
    if (pid > 1 && ::stat(e.path().c_str(), &st) == 0 && st.st_uid == uid_) ::kill(pid, SIGKILL);
  }
}

RunResult OtherUser::run(const std::vector<std::string>& argv, const RunOptions& options) const {
  RunOptions as_them = options;
  // Replaces whatever user the caller's options named.
  as_them.user = ids();
  return testing_support::run(argv, as_them);
}

std::string ReachableBinaries::path_with_claude() const {
  const char* path = std::getenv("PATH");
  return claude_dir.string() + ":" + (path ? path : "/usr/bin:/bin");
}

std::expected<ReachableBinaries, std::string> copy_binaries(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir / "claude", ec);
  if (ec) return std::unexpected("cannot make " + dir.string() + ": " + ec.message());
  // Set explicitly, since the umask may have closed the new folders to others. Folders above dir
  // are only checked, so the caller must have opened them.
  for (const auto& at : {dir, dir / "claude"}) fs::permissions(at, OPEN, ec);
  if (auto closed = closed_folder_above(dir)) {
    return std::unexpected("others cannot enter " + closed->string());
  }
  ReachableBinaries bin{dir / "vell", dir / "vell_test_helper", dir / "claude"};
  const std::pair<fs::path, fs::path> copies[] = {
      {vell_binary(), bin.vell},
      {VELL_TEST_HELPER, bin.helper},
      {FakeClaude::claude_dir() / "claude", bin.claude_dir / "claude"}};
  for (const auto& [from, to] : copies) {
    if (!fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec)) {
      return std::unexpected("cannot copy " + from.string() + ": " + ec.message());
    }
    fs::permissions(to, OPEN, ec);
  }
  return bin;
}

}  // namespace testing_support
