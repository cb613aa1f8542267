// A kill storm: eight senders push numbered messages at a perch whose stream
// poll is stopped every two seconds and started again. The receipt a sender
// waits for means "printed", so no message is ever lost: each surfaces in
// some poll's output or in the spool left at the end. A SIGKILL between the
// line and the receipt prints that one message twice; a SIGTERM duplicates
// nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "stress_support.h"
#include "support/machine_scale.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using stress::count_messages;

constexpr int STORM_SENDERS = 8;
constexpr auto KILL_EVERY = 2s;
const std::string STORM_PERCH = "storm";

// Fewer messages where processes start slowly: under the sanitizers or on a
// machine of few cores. Thirty each still spans many stops.
int messages_per_sender() { return testing_support::machine_scale::work(250, 30); }

std::string message(int s, int j) { return "m-" + std::to_string(s) + "-" + std::to_string(j) + "."; }

struct Storm {
  int each = 0;
  int stops = 0;
  int send_failures = 0;
  bool hung = false;
  std::map<std::string, int> seen;  // over every poll's output and the spool left
};

Storm run_kill_storm(const fs::path& home, int sig) {
  auto env = stress::environment_for(home);
  Storm o;
  o.each = messages_per_sender();
  EXPECT_EQ(stress::wait_exit(stress::spawn_vell({{"setup", STORM_PERCH}}, env)), 0);
  auto start_poll = [&] {
    return std::make_unique<stress::Followed>(std::vector<std::string>{"poll", STORM_PERCH, "listen"},
                                              env);
  };
  auto poll = start_poll();

  std::atomic<int> running{STORM_SENDERS}, failures{0};
  std::atomic<bool> hung{false};  // a hang ends the senders too
  std::vector<std::thread> senders;
  for (int s = 0; s < STORM_SENDERS; ++s) {
    senders.emplace_back([&, s] {
      for (int j = 0; j < o.each && !hung; ++j) {
        auto body = home / ("body-" + std::to_string(s) + "-" + std::to_string(j));
        std::ofstream(body) << message(s, j);
        int status = stress::wait_exit(
            stress::spawn_vell({{"send", STORM_PERCH, "sender" + std::to_string(s)}, body}, env));
        if (status != 0) ++failures;
      }
      --running;
    });
  }

  // Far beyond what the storm takes even on a loaded machine: only a hang meets it.
  const auto hang_bound = testing_support::machine_scale::hang_bound(240s);
  auto start = std::chrono::steady_clock::now();
  auto next_stop = start + KILL_EVERY;
  while (running > 0) {
    if (std::chrono::steady_clock::now() - start > hang_bound) {
      o.hung = hung = true;
      break;
    }
    std::this_thread::sleep_for(20ms);
    if (std::chrono::steady_clock::now() < next_stop || running == 0) continue;
    count_messages(poll->stop(sig), o.seen);
    ++o.stops;
    poll = start_poll();
    next_stop = std::chrono::steady_clock::now() + KILL_EVERY;
  }
  for (auto& t : senders) t.join();

  // The last poll drains what the stopped ones left in the spool.
  for (auto until = std::chrono::steady_clock::now() + 60s;
       std::chrono::steady_clock::now() < until && !stress::pending_bodies(home, STORM_PERCH).empty();) {
    std::this_thread::sleep_for(50ms);
  }
  std::this_thread::sleep_for(700ms);
  count_messages(poll->stop(SIGTERM), o.seen);
  for (const auto& body : stress::pending_bodies(home, STORM_PERCH)) count_messages(body, o.seen);
  o.send_failures = failures;
  return o;
}

struct StormCase {
  const char* name;
  int sig;
  bool may_duplicate;  // one message per stop at most
};

class StressKillStorm : public ::testing::TestWithParam<StormCase> {};

TEST_P(StressKillStorm, NothingLostAtMostTheMessageInHandTwice) {
  const StormCase& c = GetParam();
  testing_support::TempDir home;
  auto o = run_kill_storm(home.path(), c.sig);
  ASSERT_FALSE(o.hung) << "the senders did not finish";
  EXPECT_EQ(o.send_failures, 0);
  EXPECT_GT(o.stops, 0);
  int lost = 0, duplicates = 0;
  for (int s = 0; s < STORM_SENDERS; ++s) {
    for (int j = 0; j < o.each; ++j) {
      auto it = o.seen.find(message(s, j));
      if (it == o.seen.end()) {
        ++lost;
        ADD_FAILURE() << message(s, j) << " was lost";
      } else {
        duplicates += it->second - 1;
      }
    }
  }
  EXPECT_EQ(o.seen.size() + static_cast<size_t>(lost), static_cast<size_t>(STORM_SENDERS * o.each))
      << "messages that nobody sent";
  EXPECT_EQ(lost, 0);
  EXPECT_LE(duplicates, c.may_duplicate ? o.stops : 0);
  ::testing::Test::RecordProperty("stops", o.stops);
  ::testing::Test::RecordProperty("lost", lost);
  ::testing::Test::RecordProperty("duplicates", duplicates);
  std::printf("%s storm: %d x %d sends, %d stops, %d lost, %d duplicated\n", c.name, STORM_SENDERS,
              o.each, o.stops, lost, duplicates);
}

INSTANTIATE_TEST_SUITE_P(Stops, StressKillStorm,
                         ::testing::Values(StormCase{"SIGKILL", SIGKILL, true},
                                           StormCase{"SIGTERM", SIGTERM, false}),
                         [](const auto& info) { return std::string(info.param.name + 3); });

}  // namespace
