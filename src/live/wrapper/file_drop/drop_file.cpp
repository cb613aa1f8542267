// Opening a drop file named by an event, and deleting it once consumed. The
// folder is opened once and resolved through that descriptor, and the file is
// opened and deleted relative to it, so that a folder swapped for a link
// after the check never redirects the read or the delete.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/file.h"
#include "common/try.h"
#include "common/utf8.h"
#include "live/wrapper/file_drop.h"

namespace live::wrapper::file_drop {
namespace fs = std::filesystem;
using common::fd::Fd;

namespace {

DropFailure refused(std::string reason) { return {DropFailure::Kind::Refused, std::move(reason)}; }
DropFailure unreadable(std::string reason) {
  return {DropFailure::Kind::Unreadable, std::move(reason)};
}
DropFailure failure_of(const std::error_code& ec) {
  if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) {
    return {DropFailure::Kind::Gone, ec.message()};
  }
  return unreadable(ec.message());
}

// The file `name` in `folder`, opened without following a link, checked to be
// a regular file of the user's own, and read.
std::expected<std::string, DropFailure> read_in(const Fd& folder, const std::string& name) {
  Fd file(::openat(folder.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file) {
    auto ec = common::fd::last_error();
    if (ec == std::errc::too_many_symbolic_link_levels) {
      return std::unexpected(refused("a symbolic link"));
    }
    return std::unexpected(failure_of(ec));
  }
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) {
    return std::unexpected(unreadable(common::fd::last_error().message()));
  }
  switch (common::file::owned_regular(st)) {
    case common::file::Owned::Yes: break;
    case common::file::Owned::NotRegular: return std::unexpected(refused("not a regular file"));
    // A shared checkout's `.claude` may hold another user's file by our name.
    case common::file::Owned::OtherUser:
      return std::unexpected(
          refused("owned by another user (uid " + std::to_string(st.st_uid) + ")"));
  }
  auto text = common::file::read_fd_to_string(file.get(), MAX_DROP_BYTES);
  if (!text) {
    if (text.error() == std::errc::file_too_large) {
      return std::unexpected(unreadable("larger than " + std::to_string(MAX_DROP_BYTES >> 20) + " MiB"));
    }
    return std::unexpected(unreadable(text.error().message()));
  }
  return std::move(*text);
}

}  // namespace

std::expected<OpenedDrop, DropFailure> open_drop(std::string_view self_id, std::string_view kind,
                                                 const fs::path& path) {
  if (!path.is_absolute()) return std::unexpected(refused("not an absolute path"));
  std::string expected_name = std::string(self_id) + "-" + std::string(kind) + ".md";
  std::string name = path.filename().string();
  if (name != expected_name) return std::unexpected(refused("not " + expected_name));

  auto folder = Fd::open(path.parent_path(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (!folder) return std::unexpected(failure_of(folder.error()));
  std::error_code ec;
  fs::path resolved =
      fs::read_symlink("/proc/self/fd/" + std::to_string(folder->get()), ec);
  if (ec) return std::unexpected(unreadable(ec.message()));
  if (resolved.filename() != ".claude") {
    return std::unexpected(refused("its folder is " + resolved.string() + ", not a .claude folder"));
  }

  TRY_ASSIGN(auto text, read_in(*folder, name));
  if (!common::utf8::is_valid(text)) return std::unexpected(unreadable("not UTF-8 text"));
  return OpenedDrop{std::move(*folder), std::move(name), std::move(text)};
}

RemoveResult remove_if_unchanged(const OpenedDrop& drop, std::string& err) {
  auto now = read_in(drop.folder, drop.name);
  if (!now) {
    if (now.error().kind == DropFailure::Kind::Gone) return RemoveResult::Gone;
    // A link or a folder put in its place is a change, not ours to delete.
    if (now.error().kind == DropFailure::Kind::Refused) return RemoveResult::Changed;
    err = now.error().reason;
    return RemoveResult::Failed;
  }
  if (*now != drop.text) return RemoveResult::Changed;
  if (::unlinkat(drop.folder.get(), drop.name.c_str(), 0) != 0) {
    auto ec = common::fd::last_error();
    if (ec == std::errc::no_such_file_or_directory) return RemoveResult::Gone;
    err = ec.message();
    return RemoveResult::Failed;
  }
  return RemoveResult::Removed;
}

}  // namespace live::wrapper::file_drop
