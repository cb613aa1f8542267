// A kill storm: eight senders push numbered messages at a perch whose stream
// poll is stopped and started again, each time once it has printed a few of
// them, so that every stop lands while sends are in flight, at any speed of
// the machine. The receipt a sender waits for means "printed", so no message
// is ever lost: each surfaces in some poll's output or in the spool left at
// the end. A SIGKILL between the line and the receipt prints that one
// message twice; a SIGTERM duplicates nothing.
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
// What the storm must prove holds over many stops, not over one lucky one.
constexpr int STORM_STOPS = 8;
const std::string STORM_PERCH = "storm";

std::string message(int s, int j) { return "m-" + std::to_string(s) + "-" + std::to_string(j) + "."; }

// Messages a poll prints before it is stopped: one to four in turn, so the
// stops fall at different points of a stream that is under way.
size_t prints_before_stop(int stop) { return 1 + static_cast<size_t>(stop % 4); }

size_t messages_in(const std::string& text) {
  std::map<std::string, int> seen;
  count_messages(text, seen);
  size_t n = 0;
  for (const auto& [m, count] : seen) n += static_cast<size_t>(count);
  return n;
}

struct Storm {
  std::vector<int> sent = std::vector<int>(STORM_SENDERS, 0);  // per sender, sends finished
  int stops = 0;
  int send_failures = 0;
  bool hung = false;
  std::map<std::string, int> seen;  // over every poll's output and the spool left
};

Storm run_kill_storm(const fs::path& home, int sig) {
  auto env = stress::environment_for(home);
  Storm o;
  EXPECT_EQ(stress::run({"setup", STORM_PERCH}, env), 0);
  auto start_poll = [&] {
    return std::make_unique<testing_support::Child>(
        stress::followed({"poll", STORM_PERCH, "listen"}, env));
  };
  auto poll = start_poll();

  // The senders go on until the last stop is made: every stop has sends in
  // flight, however fast or slow each send is.
  std::atomic<int> failures{0};
  std::atomic<bool> over{false};
  std::vector<std::thread> senders;
  for (int s = 0; s < STORM_SENDERS; ++s) {
    senders.emplace_back([&, s] {
      for (int j = 0; !over; ++j) {
        auto body = home / ("body-" + std::to_string(s) + "-" + std::to_string(j));
        std::ofstream(body) << message(s, j);
        int status = stress::run({"send", STORM_PERCH, "sender" + std::to_string(s)}, env, body);
        if (status != 0) ++failures;
        o.sent[static_cast<size_t>(s)] = j + 1;
      }
    });
  }

  // Far beyond what the storm takes even on a loaded machine: only a hang meets it.
  const auto hang_bound = testing_support::machine_scale::hang_bound(240s);
  auto until = std::chrono::steady_clock::now() + hang_bound;
  while (o.stops < STORM_STOPS) {
    if (std::chrono::steady_clock::now() > until) {
      o.hung = true;
      break;
    }
    std::this_thread::sleep_for(10ms);
    if (messages_in(poll->follower().text()) < prints_before_stop(o.stops)) continue;
    count_messages(stress::stop(*poll, sig), o.seen);
    ++o.stops;
    poll = start_poll();
  }
  over = true;
  for (auto& t : senders) t.join();

  // The last poll drains what the stopped ones left in the spool; what it
  // has not printed by the bound still counts, from the spool.
  std::vector<std::string> all_sent;
  for (int s = 0; s < STORM_SENDERS; ++s) {
    for (int j = 0; j < o.sent[static_cast<size_t>(s)]; ++j) all_sent.push_back(message(s, j));
  }
  stress::wait_printed(*poll, o.seen, all_sent, testing_support::machine_scale::hang_bound(60s));
  count_messages(stress::stop(*poll, SIGTERM), o.seen);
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
  int sent = 0, duplicates = 0;
  std::vector<std::string> lost;
  for (int s = 0; s < STORM_SENDERS; ++s) {
    for (int j = 0; j < o.sent[static_cast<size_t>(s)]; ++j) {
      ++sent;
      auto it = o.seen.find(message(s, j));
      if (it == o.seen.end()) lost.push_back(message(s, j));
      else duplicates += it->second - 1;
    }
  }
  ::testing::Test::RecordProperty("stops", o.stops);
  ::testing::Test::RecordProperty("sent", sent);
  ::testing::Test::RecordProperty("lost", static_cast<int>(lost.size()));
  ::testing::Test::RecordProperty("duplicates", duplicates);
  std::printf("%s storm: %d senders, %d sends, %d stops, %zu lost, %d duplicated\n", c.name,
              STORM_SENDERS, sent, o.stops, lost.size(), duplicates);

  EXPECT_FALSE(o.hung) << "a poll printed too little to be stopped";
  EXPECT_EQ(o.stops, STORM_STOPS);
  EXPECT_EQ(o.send_failures, 0);
  for (const auto& m : lost) ADD_FAILURE() << m << " was lost";
  EXPECT_EQ(o.seen.size() + lost.size(), static_cast<size_t>(sent)) << "messages that nobody sent";
  EXPECT_LE(duplicates, c.may_duplicate ? o.stops : 0);
}

INSTANTIATE_TEST_SUITE_P(Stops, StressKillStorm,
                         ::testing::Values(StormCase{"SIGKILL", SIGKILL, true},
                                           StormCase{"SIGTERM", SIGTERM, false}),
                         [](const auto& info) { return std::string(info.param.name + 3); });

}  // namespace
