// The git runner: timed calls that say why they failed, the quiet 500 ms
// reader, and untimed calls.

#include "common/git.h"
#include "common/process.h"
#include "common/test_overrides.h"
#include "common/text.h"
#include "common/try.h"
#include "common/utf8.h"

namespace common::git {
namespace {

namespace proc = common::process;

// Both the timed calls and the quiet reader pass their limit through here, so a test's factor
// moves them together: a 500 ms limit with a factor of 4 becomes 2000 ms.
std::chrono::milliseconds stretched(std::chrono::milliseconds limit) {
  return limit * static_cast<int64_t>(test_overrides::git_time_factor());
}

// Fills in the kind alone; the caller adds `io` or `stderr_text` where the kind has one.
GitError error_of(GitError::Kind kind) {
  GitError e;
  e.kind = kind;
  return e;
}

// The time-out is tested before the exit status: the status of a child killed at the limit says
// nothing about git's own verdict, and would read as a plain failure.
std::expected<GitOutput, GitError> run_command(const proc::Command& cmd) {
  auto out = proc::run(cmd);
  if (!out) {
    if (out.error().kind == proc::Error::Kind::SpawnFailed) {
      return std::unexpected(error_of(GitError::Kind::SpawnFailed));
    }
    auto e = error_of(GitError::Kind::Io);
    e.io = out.error().code;
    return std::unexpected(e);
  }
  if (out->timed_out) return std::unexpected(error_of(GitError::Kind::TimedOut));
  if (!out->status.success()) {
    auto e = error_of(GitError::Kind::NonZeroExit);
    e.stderr_text = utf8::lossy(out->err);
    // The blank test looks at a trimmed copy, so an error with text in it keeps its white space.
    // With "\n" on standard error and "nothing to commit\n" on standard output, the message
    // becomes "nothing to commit".
    if (text::trim_ascii_white_space(e.stderr_text).empty()) {
      e.stderr_text = text::trim_ascii_white_space(utf8::lossy(out->out));
    }
    return std::unexpected(e);
  }
  // The trimmed text is copied within the expression that creates the `lossy` string, so nothing
  // refers to that temporary afterwards.
  return GitOutput{std::string(text::trim_ascii_white_space(utf8::lossy(out->out))),
                   utf8::lossy(out->err)};
}

proc::Command timed(std::vector<std::string> args, std::optional<std::string_view> input,
                    std::chrono::milliseconds limit) {
  auto cmd = proc::command("git", std::move(args));
  // The command gets its own copy of the input. An empty but present input still sets it; absent
  // input leaves the default of `proc::command`.
  if (input) cmd.input = std::string(*input);
  cmd.time_limit = stretched(limit);
  return cmd;
}

proc::Command isolated(const std::vector<std::string>& args, std::optional<std::string_view> input,
                       std::chrono::milliseconds limit) {
  // Nothing of the user's configuration: a program it names (an fsmonitor,
  // a clean filter through the attributes file) would run on every store
  // call and read the stored context. The attributes and ignore files have
  // defaults under XDG_CONFIG_HOME that no configuration file names.
  std::vector<std::string> full{"-c", "commit.gpgsign=false", "-c", "core.hooksPath=/dev/null",
                                "-c", "core.fsmonitor=false", "-c", "core.attributesFile=/dev/null",
                                "-c", "core.excludesFile=/dev/null"};
  // The settings must stand before `args`: git takes "-c" as its own option only ahead of the
  // subcommand. {"commit", "-m", "x"} thus runs as git -c ... commit -m x, and a caller's leading
  // "-C" still works.
  full.insert(full.end(), args.begin(), args.end());
  auto cmd = timed(std::move(full), input, limit);
  // The two variables set below begin with GIT_ themselves, so they reach git only if the runner
  // removes the inherited ones before it adds these.
  cmd.unset_prefixes = {"GIT_"};
  cmd.env = {{"GIT_CONFIG_GLOBAL", "/dev/null"}, {"GIT_CONFIG_NOSYSTEM", "1"}};
  return cmd;
}

// An error leaves through TRY unchanged; past that line `r` holds a value, and its standard error
// is dropped.
std::expected<std::string, GitError> stdout_of(std::expected<GitOutput, GitError> r) {
  TRY(std::move(r));
  return std::move(r->out);
}

}  // namespace

std::string GitError::display() const {
  switch (kind) {
    case Kind::SpawnFailed:
      return "git: spawn failed (binary missing?)";
    case Kind::TimedOut:
      return "git: timed out";
    case Kind::NonZeroExit:
      return "git: nonzero exit: " + std::string(text::trim_ascii_white_space(stderr_text));
    case Kind::Io:
      return "git: io error: " + io.message();
  }
  // Reached only by a value outside the enumerators. The switch has no default, so a compiler can
  // warn when a new kind lacks its text.
  return {};
}

std::expected<std::string, GitError> run_git(const std::vector<std::string>& args,
                                             std::optional<std::string_view> input,
                                             std::chrono::milliseconds limit) {
  return stdout_of(run_command(timed(args, input, limit)));
}

std::expected<std::string, GitError> run_git_isolated(const std::vector<std::string>& args,
                                                      std::optional<std::string_view> input,
                                                      std::chrono::milliseconds limit) {
  return stdout_of(run_command(isolated(args, input, limit)));
}

std::expected<GitOutput, GitError> run_git_isolated_output(const std::vector<std::string>& args,
                                                           std::optional<std::string_view> input,
                                                           std::chrono::milliseconds limit) {
  return run_command(isolated(args, input, limit));
}

std::optional<std::string> git_stdout_in(const std::filesystem::path& dir,
                                         const std::vector<std::string>& args) {
  return git_answer_in(dir, args).out;
}

// Calls `proc::run` itself instead of `run_command`: it reports no cause of failure, and it must
// refuse invalid UTF-8 where `run_command` would replace it.
QuietAnswer git_answer_in(const std::filesystem::path& dir, const std::vector<std::string>& args) {
  std::vector<std::string> full{"-C", dir.string()};
  full.insert(full.end(), args.begin(), args.end());
  auto cmd = proc::command("git", std::move(full));
  cmd.err = proc::Stream::Null;
  cmd.time_limit = stretched(QUIET_LIMIT);
  auto out = proc::run(cmd);
  if (!out || out->timed_out) return {};
  // A status of 127 or 126 is a launcher that found no git to run.
  if (out->status.code == 127 || out->status.code == 126) return {};
  // Git ran, so `answered` is true even without output: rev-parse outside a repository exits with
  // 128 and lands here, and `stamp_in` then prints no warning.
  if (!out->status.success() || !utf8::is_valid(out->out)) return {.out = std::nullopt, .answered = true};
  return {std::string(text::trim_ascii_white_space(out->out)), true};
}

// Sets no time limit, so the caller waits as long as the program runs. The output keeps its final
// line feed; `head_branch_or_empty` trims it and checks its encoding.
std::optional<std::string> run_untimed(const std::string& program,
                                       const std::vector<std::string>& args) {
  auto cmd = proc::command(program, args);
  cmd.err = proc::Stream::Null;
  auto out = proc::run(cmd);
  if (!out || !out->status.success()) return std::nullopt;
  return std::move(out->out);
}

}  // namespace common::git
