// The store's failure values and the rule for ids and names.

#include <atomic>
#include <cstdio>

#include "common/id_validate.h"
#include "common/tracked.h"

namespace common::tracked {
namespace {

// Builds the store's error values, renders them as text, translates git errors into them and
// checks ids. An error carries a kind plus either a text or a system error code, and both
// renderings switch on the kind to pick the payload. This flag is shared by the whole process, so
// the warning about git being unavailable is printed once however many calls fail.
std::atomic<bool> warned_unavailable{false};

// Leaves the io code at its default; io_error fills it in afterwards.
TrackedError make(TrackedError::Kind kind, std::string text = {}) {
  TrackedError e;
  e.kind = kind;
  e.text = std::move(text);
  return e;
}

}  // namespace

TrackedError TrackedError::git_unavailable() { return make(Kind::GitUnavailable); }
TrackedError TrackedError::git_failed(std::string why) {
  return make(Kind::GitFailed, std::move(why));
}
// The code is kept as a code, and its message is looked up when the error is rendered.
TrackedError TrackedError::io_error(std::error_code ec) {
  auto e = make(Kind::Io);
  e.io = ec;
  return e;
}
TrackedError TrackedError::invalid_id(std::string id) {
  return make(Kind::InvalidId, std::move(id));
}
TrackedError TrackedError::worktree_failed(std::string stderr_text) {
  return make(Kind::WorktreeFailed, std::move(stderr_text));
}
TrackedError TrackedError::invalid_trigger(std::string trigger) {
  return make(Kind::InvalidTrigger, std::move(trigger));
}

// The wording for people; the id and trigger cases also state what would have been accepted.
std::string TrackedError::display() const {
  switch (kind) {
    case Kind::GitUnavailable:
      return "git unavailable \xE2\x80\x94 tracked-dir not versioned";
    case Kind::GitFailed:
      return "git failed: " + text;
    case Kind::Io:
      return "io error: " + io.message();
    case Kind::InvalidId:
      return "invalid id: " + text + " (must match [A-Za-z0-9_-]+)";
    case Kind::WorktreeFailed:
      return "worktree add failed: " + text;
    case Kind::InvalidTrigger:
      return "invalid trigger: " + text + " (must be one of boot|pulse|commune|signoff)";
  }
  // Reached only if kind holds a value outside the enumerators.
  return {};
}

// Gives the kind's name with its payload, as in InvalidId("a b"). Quotes inside the payload are
// not escaped, so the result is for reading, not parsing.
std::string TrackedError::debug() const {
  auto quoted = [](std::string_view name, const std::string& payload) {
    return std::string(name) + "(\"" + payload + "\")";
  };
  switch (kind) {
    case Kind::GitUnavailable:
      return "GitUnavailable";
    case Kind::GitFailed:
      return quoted("GitFailed", text);
    case Kind::Io:
      return "Io(" + io.message() + ")";
    case Kind::InvalidId:
      return quoted("InvalidId", text);
    case Kind::WorktreeFailed:
      return quoted("WorktreeFailed", text);
    case Kind::InvalidTrigger:
      return quoted("InvalidTrigger", text);
  }
  return {};
}

TrackedError git_error_to_tracked(const git::GitError& e) {
  using Kind = git::GitError::Kind;
  switch (e.kind) {
    case Kind::SpawnFailed:
      // exchange sets the flag and returns its old value in one step, so of several threads
      // failing together just one sees false and prints.
      if (!warned_unavailable.exchange(true)) {
        std::fputs("WARNING: git unavailable \xE2\x80\x94 tracked-dir not versioned "
                   "(commune/signoff still functional)\n",
                   stderr);
      }
      return TrackedError::git_unavailable();
    case Kind::TimedOut:
      // A fixed text replaces git's own output here, whereas a non-zero exit passes on its stderr.
      return TrackedError::git_failed("git timed out");
    case Kind::NonZeroExit:
      return TrackedError::git_failed(e.stderr_text);
    case Kind::Io:
      return TrackedError::io_error(e.io);
  }
  return TrackedError::git_unavailable();
}

// Callers put these ids into file names and branch names, so this check comes first. Empty text is
// refused explicitly, since the loop would not run for it.
bool validate_id_chars(std::string_view text) {
  if (text.empty()) return false;
  // The perch-id rule without its length limit: every piece of at most the
  // perch-id length must pass it.
  for (size_t at = 0; at < text.size(); at += id_validate::MAX_ID_LEN) {
    // substr cuts the last piece short: a text two characters over the limit is checked as one
    // full piece and one of two.
    if (!id_validate::validate_id(text.substr(at, id_validate::MAX_ID_LEN))) return false;
  }
  return true;
}

}  // namespace common::tracked
