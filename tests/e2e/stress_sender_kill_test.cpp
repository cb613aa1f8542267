// A sender killed with SIGKILL at a random moment: a send that returned has
// its message in the spool, once; a send cut short leaves it there at most
// once; the spool stays sound and drains every pending row exactly once.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>

#include "stress_support.h"
#include "support/machine_scale.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using testing_support::machine_scale::hang_bound;

std::string integrity(const std::filesystem::path& db_path) {
  sqlite3* db = nullptr;
  std::string result = "cannot open";
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW) {
      result = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return result;
}

TEST(StressSenderKill, ReturnedSendsSurviveAndCutSendsLandAtMostOnce) {
  testing_support::TempDir home;
  auto env = stress::environment_for(home.path());
  const std::string perch = "quiet";
  ASSERT_EQ(stress::run({"setup", perch}, env), 0);

  // Kill points spread over one whole send, however fast this build is and
  // however loaded the machine: a send let run to its end is timed every
  // tenth round, and the spread follows the slowest seen.
  auto probe = home / "probe";
  std::ofstream(probe) << "probe";
  std::chrono::microseconds one_send{0};
  auto time_a_send = [&] {
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(stress::run({"send", perch, "killer"}, env, probe), 0);
    one_send = std::max(one_send, std::chrono::duration_cast<std::chrono::microseconds>(
                                      std::chrono::steady_clock::now() - t0));
  };
  std::mt19937 rng(4242);
  std::map<std::string, bool> returned;  // body -> the send exited 0
  int survived = 0, cut = 0;
  // Eighty rounds, and more until both ends are seen a few times.
  auto until = std::chrono::steady_clock::now() + hang_bound(120s);
  for (int i = 0; i < 80 || ((survived < 5 || cut < 5) && std::chrono::steady_clock::now() < until);
       ++i) {
    if (i % 10 == 0) time_a_send();
    std::uniform_int_distribution<int64_t> delay_us(0, one_send.count() * 3 / 2);
    std::string body = "m-0-" + std::to_string(i) + ".";  // numbered as stress::count_messages reads
    auto file = home / ("body-" + std::to_string(i));
    std::ofstream(file) << body;
    auto sender = stress::start({"send", perch, "killer"}, env, testing_support::Output::Null, file);
    ASSERT_GT(sender.pid(), 0);
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
    sender.kill();
    int status = sender.wait_status();
    ASSERT_TRUE(status == 0 || status == 128 + SIGKILL) << "status " << status;
    returned[body] = status == 0;
    ++(status == 0 ? survived : cut);
  }
  std::printf("sender kills: %zu sends, %d returned, %d cut\n", returned.size(), survived, cut);

  auto db = home / "vellary" / perch / "spool.db";
  EXPECT_EQ(integrity(db), "ok");
  std::map<std::string, int> pending;
  for (const auto& b : stress::pending_bodies(home.path(), perch)) {
    if (b != "probe") ++pending[b];
  }
  for (const auto& [body, ok] : returned) {
    int n = pending.count(body) ? pending[body] : 0;
    EXPECT_LE(n, 1) << body;
    if (ok) {
      EXPECT_EQ(n, 1) << body << " was sent but is not in the spool";
    }
  }
  EXPECT_GT(survived, 0);
  EXPECT_GT(cut, 0);

  // The spool still works: a stream poll drains every pending row once.
  auto poll = stress::followed({"poll", perch, "listen"}, env);
  std::vector<std::string> left;
  for (const auto& [body, n] : pending) left.push_back(body);
  stress::wait_printed(poll, {}, left, hang_bound(60s));
  const std::string out = stress::stop(poll, SIGTERM);
  for (const auto& [body, n] : pending) {
    size_t first = out.find(">" + body + "<");
    EXPECT_NE(first, std::string::npos) << body << " was not printed";
    EXPECT_EQ(out.find(">" + body + "<", first + 1), std::string::npos) << body << " printed twice";
  }
}

}  // namespace
