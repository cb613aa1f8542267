// Delivery under fire: four senders push numbered messages at a perch whose
// stream poll is killed with SIGKILL and restarted at random moments. Every
// message must be printed or still pending; only the one delivery a killed
// poll had printed and not yet confirmed may surface twice, so no kill costs
// more than one duplicate, and a send that began after the last kill
// surfaces once.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "stress_support.h"
#include "support/machine_scale.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using testing_support::machine_scale::hang_bound;
namespace fs = std::filesystem;
using stress::count_messages;

constexpr int SENDERS = 4;
// Fewer on a slow machine; fifty each still gives a storm of kills.
const int EACH = testing_support::machine_scale::work(250, 50);
const std::string PERCH = "stressed";

struct Outcome {
  int kills = 0;
  std::set<std::string> after_last_kill;  // sends begun once the last kill was over
  int send_failures = 0;
  std::map<std::string, int> printed;
  std::vector<std::string> pending;
};

Outcome run_storm(const fs::path& home, bool with_kills) {
  auto env = stress::environment_for(home);
  Outcome o;
  EXPECT_EQ(stress::run({"setup", PERCH}, env), 0);
  auto poll = std::make_unique<testing_support::Child>(stress::followed({"poll", PERCH, "listen"}, env));

  std::atomic<int> running{SENDERS}, failures{0}, kills{0}, begun{0};
  std::vector<std::vector<int>> began_at(SENDERS, std::vector<int>(EACH));
  std::vector<std::thread> senders;
  for (int s = 0; s < SENDERS; ++s) {
    senders.emplace_back([&, s] {
      for (int j = 0; j < EACH; ++j) {
        auto body = home / ("body-" + std::to_string(s) + "-" + std::to_string(j));
        std::ofstream(body) << "m-" << s << "-" << j << ".";
        began_at[s][j] = kills;
        ++begun;
        int status = stress::run({"send", PERCH, "sender" + std::to_string(s)}, env, body);
        if (status != 0) ++failures;
      }
      --running;
    });
  }

  // Each poll is killed once it has printed a random few: the kills keep
  // pace with the sends, however fast or slow the machine runs them.
  std::mt19937 rng(12345);
  std::uniform_int_distribution<int> prints_before_kill(1, 8);
  int threshold = prints_before_kill(rng);
  while (running > 0) {
    std::this_thread::sleep_for(10ms);
    // The last tenth is sent to a poll that stays up: none of it may be lost.
    if (!with_kills || running == 0 || begun > SENDERS * EACH * 9 / 10) continue;
    std::map<std::string, int> so_far;
    count_messages(poll->follower().text(), so_far);
    if (so_far.size() < static_cast<size_t>(threshold)) continue;
    threshold = prints_before_kill(rng);
    count_messages(stress::stop(*poll, SIGKILL), o.printed);
    ++kills;
    poll = std::make_unique<testing_support::Child>(stress::followed({"poll", PERCH, "listen"}, env));
  }
  for (auto& t : senders) t.join();
  o.kills = kills;
  for (int s = 0; s < SENDERS; ++s) {
    for (int j = 0; j < EACH; ++j) {
      if (began_at[s][j] == o.kills) {
        o.after_last_kill.insert("m-" + std::to_string(s) + "-" + std::to_string(j) + ".");
      }
    }
  }

  // Final drain: the last poll runs until it has printed all that is left.
  std::vector<std::string> all_sent;
  for (int s = 0; s < SENDERS; ++s) {
    for (int j = 0; j < EACH; ++j) all_sent.push_back("m-" + std::to_string(s) + "-" + std::to_string(j) + ".");
  }
  stress::wait_printed(*poll, o.printed, all_sent, hang_bound(60s));
  count_messages(stress::stop(*poll, SIGTERM), o.printed);
  o.pending = stress::pending_bodies(home, PERCH);
  o.send_failures = failures;
  return o;
}

void check(const Outcome& o) {
  EXPECT_EQ(o.send_failures, 0);
  std::map<std::string, int> all = o.printed;
  for (const auto& body : o.pending) count_messages(body, all);
  int lost = 0, duplicates = 0;
  for (int s = 0; s < SENDERS; ++s) {
    for (int j = 0; j < EACH; ++j) {
      std::string m = "m-" + std::to_string(s) + "-" + std::to_string(j) + ".";
      auto it = all.find(m);
      if (it == all.end()) {
        ++lost;
        ADD_FAILURE() << m << " was lost";
        continue;
      }
      duplicates += it->second - 1;
      if (o.after_last_kill.contains(m)) {
        EXPECT_EQ(it->second, 1) << m << " surfaced " << it->second << " times, sent after the last kill";
      }
    }
  }
  EXPECT_EQ(all.size() + static_cast<size_t>(lost), static_cast<size_t>(SENDERS * EACH))
      << "messages that nobody sent";
  // A kill costs at most the one delivery the poll had printed and not yet confirmed.
  EXPECT_LE(duplicates, o.kills);
  ::testing::Test::RecordProperty("kills", o.kills);
  ::testing::Test::RecordProperty("lost", lost);
  ::testing::Test::RecordProperty("duplicates", duplicates);
  std::printf("storm: %d kills, %d lost, %d duplicated, %zu printed, %zu still pending\n",
              o.kills, lost, duplicates, o.printed.size(), o.pending.size());
}

TEST(StressDelivery, WithoutKillsNoneLostNoneDoubled) {
  testing_support::TempDir home;
  auto o = run_storm(home.path(), false);
  EXPECT_EQ(o.kills, 0);
  check(o);
}

TEST(StressDelivery, PollKilledAtRandomLosesNothing) {
  testing_support::TempDir home;
  auto o = run_storm(home.path(), true);
  EXPECT_GT(o.kills, 0);
  EXPECT_FALSE(o.after_last_kill.empty());
  check(o);
}

}  // namespace
