#pragma once

// What the stress and fault tests share: a home for a case that runs the
// binary, how they run it (`testing_support::Child`, which many threads may
// start at once), the numbered messages they count in what a poll printed,
// and the rows left in a spool.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "support/child.h"
#include "support/run.h"
#include "support/temp_dir.h"

namespace stress {

namespace fs = std::filesystem;
using Env = std::map<std::string, std::optional<std::string>>;

// What a child's environment changes from this process's: ZEK_HOME is `home`.
inline Env environment_for(const fs::path& home) { return {{"ZEK_HOME", home.string()}}; }

// A fresh home for a case that runs the binary: ZEK_HOME points at it, in
// this process and in `env` for the children, and no wrapper is pretended;
// `t` is a folder outside it.
struct BinaryHome {
  testing_support::TempDir t;
  testing_support::FreshHome fresh;
  fs::path home = fresh.path();
  testing_support::ScopedEnv env_wrapper{"VELL_UNDER_WRAPPER", nullptr};
  Env env = environment_for(home);
  fs::path dir = home / "vellary";
};

// How these cases run the built `vell`: `env` on top of ours, standard input
// from `input` (none: the null device), standard output as `out` says,
// standard error on the null device.
inline testing_support::RunOptions quietly(const Env& env,
                                           testing_support::Output out = testing_support::Output::Null,
                                           const fs::path& input = {}) {
  return {.env = env,
          .stdin_file = input.empty() ? "/dev/null" : input.string(),
          .out = out,
          .err = testing_support::Output::Null};
}

// Starts the built `vell` with `args` as `quietly` says.
inline testing_support::Child start(const std::vector<std::string>& args, const Env& env,
                                    testing_support::Output out = testing_support::Output::Null,
                                    const fs::path& input = {}) {
  return testing_support::Child::start(testing_support::vell_argv(args), quietly(env, out, input));
}

// A stream poll of `args` whose output is followed as it comes.
inline testing_support::Child followed(const std::vector<std::string>& args, const Env& env) {
  return start(args, env, testing_support::Output::Follow);
}

// Stops `poll` with `sig` and waits for it; what it printed. One that does
// not end within a bound on a hang is killed, and the case fails.
inline std::string stop(testing_support::Child& poll, int sig) {
  auto ended = poll.stop(sig);
  EXPECT_FALSE(ended.timed_out) << "a poll did not end on signal " << sig;
  return ended.out;
}

// Runs the built `vell` with `args` as `quietly` says to its end; its status.
inline int run(const std::vector<std::string>& args, const Env& env, const fs::path& input = {}) {
  return start(args, env, testing_support::Output::Null, input).wait_status();
}

// Adds how often each numbered message "m-S-J." occurs in `text` to `seen`.
inline void count_messages(const std::string& text, std::map<std::string, int>& seen) {
  static const std::regex numbered("m-[0-9]+-[0-9]+\\.");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), numbered);
       it != std::sregex_iterator(); ++it) {
    ++seen[it->str()];
  }
}

// Waits, up to `limit`, until each of `expected` is in `seen` (counted from
// earlier output) or in what `poll` has printed: a row is marked taken
// before its line is out, so an empty spool alone does not say so.
inline void wait_printed(testing_support::Child& poll, const std::map<std::string, int>& seen,
                         const std::vector<std::string>& expected, std::chrono::milliseconds limit) {
  poll.follower().wait_for(
      [&](const std::string& printed) {
        std::map<std::string, int> now = seen;
        count_messages(printed, now);
        for (const auto& m : expected) {
          if (!now.contains(m)) return false;
        }
        return true;
      },
      limit);
}

// Bodies of the rows of `id` still waiting in its spool, those a killed
// poll left in hand (`delivered` 2) included.
inline std::vector<std::string> pending_bodies(const fs::path& home, const std::string& id) {
  std::vector<std::string> out;
  auto db_path = home / "vellary" / id / "spool.db";
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT body FROM messages WHERE delivered IN (0, 2)", -1, &st,
                           nullptr) == SQLITE_OK) {
      while (sqlite3_step(st) == SQLITE_ROW) {
        out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
      }
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return out;
}

}  // namespace stress
