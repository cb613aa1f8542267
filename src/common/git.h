#pragma once

// The only place where the tool starts `git` (found on PATH; no git library
// is linked), and the repository stamp that records where work happened.
//
// Every git call is one short child with an argument vector and no working
// folder or environment of its own: a caller that means a repository puts
// "-C" and the folder at the head of the arguments. Timed calls run in their
// own process group, which is killed when the limit passes.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace common::git {

// --- The runner.

// Why a timed git call failed.
struct GitError {
  enum class Kind {
    SpawnFailed,  // git did not start (not on PATH, not executable, ...)
    TimedOut,     // the limit passed and git was killed
    NonZeroExit,  // git ran and exited with a code other than 0
    Io,           // waiting for git or reading its output failed
  };
  Kind kind = Kind::SpawnFailed;
  // NonZeroExit: git's whole standard error, invalid UTF-8 replaced, untrimmed;
  // its standard output when the error is blank (as a commit with nothing to
  // commit leaves it), trimmed.
  std::string stderr_text;
  // Io: the system's error.
  std::error_code io;

  // "git: spawn failed (binary missing?)", "git: timed out",
  // "git: nonzero exit: " + trimmed `stderr_text`, "git: io error: " + cause.
  std::string display() const;
};

// Runs git with `args`, feeding `input` (then closing it; none: the null
// device) and giving up after `limit`, which counts from the start of git,
// input included. Gives git's standard output, invalid UTF-8 replaced and
// trimmed of white space at both ends.
[[nodiscard]]
std::expected<std::string, GitError> run_git(const std::vector<std::string>& args,
                                             std::optional<std::string_view> input,
                                             std::chrono::milliseconds limit);

// `run_git` for the tracked store, which must not inherit the user's git:
// no GIT_* variable reaches the child (a GIT_DIR, GIT_INDEX_FILE or
// GIT_AUTHOR_NAME set around a git hook that runs us would redirect the call
// or change its author), and "-c commit.gpgsign=false -c
// core.hooksPath=/dev/null" come before `args`, so that a signing setting or
// the user's hooks can neither fail nor slow a store call. Nor is any of the
// user's or the system's configuration read (GIT_CONFIG_GLOBAL=/dev/null,
// GIT_CONFIG_NOSYSTEM=1; no fsmonitor, attributes or ignore file), so no
// program of theirs runs on the store; callers that commit name the author.
[[nodiscard]]
std::expected<std::string, GitError> run_git_isolated(const std::vector<std::string>& args,
                                                      std::optional<std::string_view> input,
                                                      std::chrono::milliseconds limit);

// What a git call that succeeded printed: standard output as `run_git`
// gives it, standard error with invalid UTF-8 replaced, untrimmed.
struct GitOutput {
  std::string out;
  std::string err;
};
// `run_git_isolated` keeping standard error too, for a command that reports
// there (a dry-run prune lists what it would remove on standard error).
[[nodiscard]]
std::expected<GitOutput, GitError> run_git_isolated_output(const std::vector<std::string>& args,
                                                           std::optional<std::string_view> input,
                                                           std::chrono::milliseconds limit);

// The quiet reader: git "-C" `dir` `args` with a limit of 500 ms and its
// standard error discarded. Gives the trimmed output, or nothing when git
// did not start, failed, timed out or printed text that is not UTF-8.
[[nodiscard]]
std::optional<std::string> git_stdout_in(const std::filesystem::path& dir,
                                         const std::vector<std::string>& args);
// The same, and whether git answered at all (it started and ended within
// the limit): no output from git that answered is no repository, not no git.
struct QuietAnswer {
  std::optional<std::string> out;
  bool answered = false;
};
QuietAnswer git_answer_in(const std::filesystem::path& dir, const std::vector<std::string>& args);

// Keeps `stamp_in` from warning for the rest of the process, for output
// that must stay silent (a session's injected context).
void silence_stamp_warning();

inline constexpr std::chrono::milliseconds QUIET_LIMIT{500};

// An untimed call of `program`: standard input and error discarded. Gives
// the raw standard output when the program exited with 0, nothing otherwise.
[[nodiscard]]
std::optional<std::string> run_untimed(const std::string& program,
                                       const std::vector<std::string>& args);

// --- The repository stamp.

// Where work happened, in rendering order. The three optional fields are
// absent when git cannot answer for them (no git, no repository, no commit,
// a time-out); each is asked for separately.
struct Stamp {
  std::string machine;
  std::string project;
  std::optional<std::string> branch;  // "HEAD" when the head is detached
  std::optional<std::string> head_sha;
  std::optional<std::string> head_subject;  // cut by `cap_subject_72`
  bool operator==(const Stamp&) const = default;
};

// Which worktree a trailer block is for: an agent's gets every trailer, a
// project's no "Project:".
enum class TrailerScope { Agent, Project };

// The stamp of the current working folder ("." when it is unknown).
Stamp stamp();
// The stamp of `dir`. The first stamp in a process that finds no head commit
// prints one warning on standard error.
Stamp stamp_in(const std::filesystem::path& dir);

// ` machine="m" project="p" ...`: a blank before each present field, values
// escaped for an EVENT attribute. Control characters (a line feed in a folder
// name) are written as numeric references, so a value cannot break the line.
std::string event_attrs(const Stamp& s);
// "Machine: m\nProject: p\n..." with no final line feed; each value cut to
// its first line.
std::string commit_trailers(const Stamp& s, TrailerScope scope);
// "---\nmachine: m\n...---\n".
std::string yaml_frontmatter(const Stamp& s);

// The first line of `text`, trimmed, at most 72 characters; a longer line is
// cut to 72 characters and "…". Never splits a character.
std::string cap_subject_72(std::string_view text);
// The same for any limit: the first line of `text` (without the carriage
// return of a CRLF), trimmed of Unicode white space, then cut after
// `max_chars` characters with "…" appended.
std::string cap_first_line(std::string_view text, size_t max_chars);
// The first line of `value` (a line feed ends it, with a carriage return
// before it), without trailing white space.
std::string trailer_value(std::string_view value);
// `value` as a front-matter scalar. It is double-quoted when it holds a
// colon, "#", a double quote, any control character other than a tab, or a
// line separator (U+0085, U+2028, U+2029), or begins or ends with a blank.
// Inside the quotes a backslash and a double quote get a backslash, a line
// feed and a carriage return become \n and \r, the line separators \N, \L
// and \P, other control characters but the tab \xHH: the value stays on
// one line.
std::string yaml_quote(std::string_view value);

// The branch that `path`'s head is on (untimed), or "" (detached head, no
// repository, no git).
std::string head_branch_or_empty(const std::filesystem::path& path);

// Commits reachable from the head but not from `commit`. `commit` is taken
// only when it is 4 to 40 hexadecimal digits (a stored head id), so a value
// from a record can never reach git as an option.
[[nodiscard]]
std::optional<uint64_t> commits_since(const std::filesystem::path& dir, std::string_view commit);
// Commits of the upstream that the head lacks; nothing without an upstream.
[[nodiscard]]
std::optional<uint64_t> commits_unpulled(const std::filesystem::path& dir);
// The two counts in the current working folder.
[[nodiscard]]
std::optional<uint64_t> commits_since_cwd(std::string_view commit);
[[nodiscard]]
std::optional<uint64_t> commits_unpulled_cwd();

// True for 4 to 40 hexadecimal digits.
bool is_commit_id(std::string_view text);

}  // namespace common::git
