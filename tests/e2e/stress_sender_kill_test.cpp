// A sender killed with SIGKILL at a random moment: a send that returned has
// its message in the spool, once; a send cut short leaves it there at most
// once; the spool stays sound and drains every pending row exactly once.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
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
  ASSERT_EQ(stress::wait_exit(stress::spawn_vell({{"setup", perch}}, env)), 0);

  // Kill points spread over one whole send, however fast this build is.
  auto t0 = std::chrono::steady_clock::now();
  auto probe = home / "probe";
  std::ofstream(probe) << "probe";
  ASSERT_EQ(stress::wait_exit(stress::spawn_vell({{"send", perch, "killer"}, probe}, env)), 0);
  auto one_send = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - t0);
  std::mt19937 rng(4242);
  std::uniform_int_distribution<int64_t> delay_us(0, one_send.count() * 3 / 2);
  std::map<std::string, bool> returned;  // body -> the send exited 0
  for (int i = 0; i < 80; ++i) {
    std::string body = "k-" + std::to_string(i) + ".";
    auto file = home / ("body-" + std::to_string(i));
    std::ofstream(file) << body;
    pid_t pid = stress::spawn_vell({{"send", perch, "killer"}, file}, env);
    ASSERT_GT(pid, 0);
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
    ::kill(pid, SIGKILL);
    int status = stress::wait_exit(pid);
    ASSERT_TRUE(status == 0 || status == 128 + SIGKILL) << "status " << status;
    returned[body] = status == 0;
  }

  auto db = home / "vellary" / perch / "spool.db";
  EXPECT_EQ(integrity(db), "ok");
  std::map<std::string, int> pending;
  for (const auto& b : stress::pending_bodies(home.path(), perch)) {
    if (b != "probe") ++pending[b];
  }
  int survived = 0, cut = 0;
  for (const auto& [body, ok] : returned) {
    int n = pending.count(body) ? pending[body] : 0;
    EXPECT_LE(n, 1) << body;
    if (ok) {
      EXPECT_EQ(n, 1) << body << " was sent but is not in the spool";
      ++survived;
    } else {
      ++cut;
    }
  }
  EXPECT_GT(survived, 0);
  EXPECT_GT(cut, 0);

  // The spool still works: a stream poll drains every pending row once.
  stress::Followed poll({"poll", perch, "listen"}, env);
  for (auto until = std::chrono::steady_clock::now() + hang_bound(20s);
       std::chrono::steady_clock::now() < until &&
       !stress::pending_bodies(home.path(), perch).empty();) {
    std::this_thread::sleep_for(50ms);
  }
  std::this_thread::sleep_for(300ms);
  const std::string& out = poll.stop(SIGTERM);
  for (const auto& [body, n] : pending) {
    size_t first = out.find(">" + body + "<");
    EXPECT_NE(first, std::string::npos) << body << " was not printed";
    EXPECT_EQ(out.find(">" + body + "<", first + 1), std::string::npos) << body << " printed twice";
  }
}

}  // namespace
