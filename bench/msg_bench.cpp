// Messaging benchmarks through the built binary, each beside its baseline:
//
//   vell_msg_bench latency    VELL PUSH_CLIENT FAIR_CLIENT RUNS
//       a send to a stream poll until its EVENT line is printed, against the
//       same frame pushed by the minimal C client (which waits for nothing)
//       and by the fair one (which waits for the receipt as a send does),
//       the three taking turns call by call
//   vell_msg_bench throughput VELL PUSH_CLIENT FAIR_CLIENT SENDERS EACH
//       SENDERS processes sending EACH messages each to one listening perch
//       (against both C clients, the three taking turns in rounds), then to
//       one spooled perch (against the sqlite3 shell inserting the same
//       rows), then the drain rate of `poll --once` loops over that spool
//       (against as many sqlite3 shell runs, each taking every pending row)
//   vell_msg_bench live-throughput VELL PUSH_CLIENT FAIR_CLIENT SENDERS EACH
//       the listening half of throughput alone
//   vell_msg_bench commune VELL RUNS
//       the psyche's round trip: `live commune` of agent "rt" until the
//       Self's stream poll prints the psyche's reply, the psyche's wrapper
//       running the `claude` first on PATH (the stand-in of the tests);
//       each round is followed by a replay of the stand-in's last call, the
//       same arguments, input and folder, so that its own run is known
//
// The store is the one ZEK_HOME names. Lines of the form "NAME: key=value
// ..." go to standard output for scripts/bench; the exit status is 1 when a
// message was lost or a command failed.
#include <signal.h>
#include <sys/wait.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "common/protocol.h"
#include "common/registry.h"
#include "common/vellary/home.h"
#include "line_reader.h"
#include "timing.h"

namespace {

using namespace std::chrono_literals;
using bench::Child;
using bench::Clock;

std::string g_vell, g_push, g_fair;

// How long a wait for a step (a registration, a line, an exit) may take: a
// bound on a hang only, so that a loaded machine gives slower figures, never
// a failed run.
constexpr auto HANG_BOUND = 300s;

// A stream poll of `id`, followed on a pipe.
struct StreamPoll {
  pid_t pid = -1;
  int out = -1;
  uint16_t port = 0;
};

StreamPoll start_stream_poll(const std::string& id) {
  StreamPoll p;
  if (!bench::time_once({{g_vell, "setup", id}})) return p;
  int fds[2];
  if (::pipe(fds) != 0) return p;
  p.pid = bench::start({{g_vell, "poll", id, "listen"}, "", fds[1]});
  ::close(fds[1]);
  p.out = fds[0];
  auto dir = common::vellary::vellary_dir();
  for (auto until = Clock::now() + HANG_BOUND; Clock::now() < until; std::this_thread::sleep_for(5ms)) {
    auto text = common::registry::lookup_address(id, dir);
    auto address = text ? common::protocol::SocketAddress::parse(*text) : std::nullopt;
    if (address) {
      p.port = address->port;
      return p;
    }
  }
  std::fprintf(stderr, "bench: the poll of %s never registered\n", id.c_str());
  return p;
}

void stop(StreamPoll& p) {
  if (p.pid > 0) {
    ::kill(p.pid, SIGTERM);
    bench::wait_status(p.pid);
  }
  if (p.out >= 0) ::close(p.out);
}

Child vell_send(const std::string& target, const std::string& from, const std::string& body) {
  return {{g_vell, "send", target, from}, body};
}

// One of the C clients (`g_push` or `g_fair`) sending the frame a send would.
Child client(const std::string& program, uint16_t port, const std::string& from,
             const std::string& body) {
  return {{program, std::to_string(port), "__REPLY_TO__:" + from + "\n" + body + "\n"}};
}

// Starts `child` and times it until `reader` shows a line holding `mark`.
std::optional<Clock::duration> until_printed(const Child& child, bench::LineReader& reader,
                                             const std::string& mark) {
  auto t0 = Clock::now();
  pid_t pid = bench::start(child);
  if (pid < 0) return std::nullopt;
  std::optional<Clock::duration> took;
  while (auto line = reader.next(HANG_BOUND)) {
    if (line->find(mark) != std::string::npos) {
      took = Clock::now() - t0;
      break;
    }
  }
  if (bench::wait_status(pid) != 0 || !took) {
    std::fprintf(stderr, "bench: %s: no line for %s\n", child.argv[0].c_str(), mark.c_str());
    return std::nullopt;
  }
  return took;
}

int latency(int runs) {
  StreamPoll poll = start_stream_poll("bench-live");
  if (!poll.port) return 1;
  bench::LineReader reader(poll.out);
  std::vector<Clock::duration> ours, raw, fair;
  for (int i = -10; i < runs; ++i) {  // the first ten warm up
    std::string n = std::to_string(i);
    std::string a = "lat-vell-" + n + ".", b = "lat-push-" + n + ".", c = "lat-fair-" + n + ".";
    auto t = until_printed(vell_send("bench-live", "bench-sender", a), reader, a);
    auto u = until_printed(client(g_push, poll.port, "bench-sender", b), reader, b);
    auto v = until_printed(client(g_fair, poll.port, "bench-sender", c), reader, c);
    if (!t || !u || !v) return stop(poll), 1;
    if (i >= 0) ours.push_back(*t), raw.push_back(*u), fair.push_back(*v);
  }
  stop(poll);
  std::printf("latency_vell: %s\n", bench::format(bench::summarize(ours)).c_str());
  std::printf("latency_push: %s\n", bench::format(bench::summarize(raw)).c_str());
  std::printf("latency_fair: %s\n", bench::format(bench::summarize(fair)).c_str());
  return 0;
}

// Runs `senders` processes, each starting `each` children made by `make`
// one after another. True when every child exited 0.
template <typename Make>
bool fan_out(int senders, int each, Make make) {
  std::vector<pid_t> pids;
  for (int s = 0; s < senders; ++s) {
    pid_t pid = ::fork();
    if (pid == 0) {
      for (int j = 0; j < each; ++j) {
        if (!bench::time_once(make(s, j))) ::_exit(1);
      }
      ::_exit(0);
    }
    pids.push_back(pid);
  }
  bool ok = true;
  for (pid_t pid : pids) ok = bench::wait_status(pid) == 0 && ok;
  return ok;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void print_rate(const char* name, long messages, Clock::duration took) {
  std::printf("%s: messages=%ld seconds=%.3f rate=%.1f\n", name, messages, seconds(took),
              static_cast<double>(messages) / seconds(took));
}

// A tally of messages and the time they took, over several rounds.
struct Tally {
  long messages = 0;
  Clock::duration took{};
};

// Senders into a stream poll; adds the messages seen and the time until the
// last line to `tally`.
// `program` is vell or one of the C clients.
bool live_throughput(Tally& tally, const std::string& id, int senders, int each,
                     const std::string& program) {
  StreamPoll poll = start_stream_poll(id);
  if (!poll.port) return false;
  bench::LineReader reader(poll.out);
  auto t0 = Clock::now();
  pid_t fan = ::fork();
  if (fan == 0) {
    ::_exit(fan_out(senders, each, [&](int s, int j) {
              std::string from = "s" + std::to_string(s), body = "tp-" + std::to_string(j);
              return program == g_vell ? vell_send(id, from, body)
                                       : client(program, poll.port, from, body);
            })
                ? 0
                : 1);
  }
  long total = static_cast<long>(senders) * each, seen = 0;
  auto last = t0;
  while (seen < total) {
    auto line = reader.next(HANG_BOUND);
    if (!line) break;
    if (line->find("tp-") != std::string::npos) ++seen, last = Clock::now();
  }
  bool ok = bench::wait_status(fan) == 0;
  stop(poll);
  tally.messages += seen;
  tally.took += last - t0;
  if (seen != total) std::fprintf(stderr, "bench: %s: %ld of %ld arrived\n", id.c_str(), seen, total);
  return ok && seen == total;
}

// vell and the C clients take turns, round by round, so that a change in
// the machine's load meets all three alike.
bool live_rounds(int senders, int each) {
  constexpr int ROUNDS = 5;
  int per_round = std::max(each / ROUNDS, 1);
  Tally ours, raw, fair;
  bool ok = true;
  for (int r = 0; r < ROUNDS && ok; ++r) {
    std::string n = std::to_string(r);
    ok = live_throughput(ours, "bench-tp-" + n, senders, per_round, g_vell) &&
         live_throughput(raw, "bench-tp-push-" + n, senders, per_round, g_push) &&
         live_throughput(fair, "bench-tp-fair-" + n, senders, per_round, g_fair);
  }
  print_rate("throughput_live_vell", ours.messages, ours.took);
  print_rate("throughput_live_push", raw.messages, raw.took);
  print_rate("throughput_live_fair", fair.messages, fair.took);
  return ok;
}

long pending_rows(const std::string& id) {
  auto db_path = common::vellary::vellary_dir() / id / "spool.db";
  sqlite3* db = nullptr;
  long n = -1;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM messages WHERE delivered = 0", -1, &st,
                           nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW) {
      n = sqlite3_column_int64(st, 0);
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return n;
}

Child sqlite_shell(const std::string& id, const std::string& sql) {
  auto db = (common::vellary::vellary_dir() / id / "spool.db").string();
  return {{"sqlite3", "-cmd", ".timeout 5000", db, sql}};
}

int throughput(int senders, int each) {
  long total = static_cast<long>(senders) * each;
  bool ok = live_rounds(senders, each);

  // Spooled: nobody listens; the baseline spool is made by vell, then fed by
  // the shell.
  if (!bench::time_once(vell_send("bench-sp-base", "x", "schema"))) return 1;
  auto t0 = Clock::now();
  ok = fan_out(senders, each, [](int s, int j) {
         return vell_send("bench-sp", "s" + std::to_string(s), "sp-" + std::to_string(j));
       }) && ok;
  auto took = Clock::now() - t0;
  long spooled = pending_rows("bench-sp");
  print_rate("throughput_spool_vell", spooled, took);
  t0 = Clock::now();
  ok = fan_out(senders, each, [](int s, int j) {
         return sqlite_shell("bench-sp-base",
                             "INSERT INTO messages (from_id, body, created_at, ttl_seconds, "
                             "deferred) VALUES ('s" + std::to_string(s) + "', 'sp-" +
                                 std::to_string(j) + "', strftime('%s','now'), 0, 0);");
       }) && ok;
  took = Clock::now() - t0;
  print_rate("throughput_spool_sqlite3", pending_rows("bench-sp-base") - 1, took);
  if (spooled != total) {
    std::fprintf(stderr, "bench: %ld of %ld messages spooled\n", spooled, total);
    ok = false;
  }

  // Drain: one `poll --once` after another until the spool is empty. A run
  // prints every row it took, so the number of runs depends on how the poll
  // batches; the rate is rows printed per second.
  t0 = Clock::now();
  long printed = 0, runs = 0;
  while (pending_rows("bench-sp") > 0 && runs++ < spooled) {
    int fds[2];
    if (::pipe(fds) != 0) return 1;
    pid_t pid = bench::start({{g_vell, "poll", "bench-sp", "listen", "--once", "--pulse-interval", "10"}, "", fds[1]});
    ::close(fds[1]);
    bench::LineReader reader(fds[0]);
    while (auto line = reader.next(HANG_BOUND)) printed += line->find("sp-") != std::string::npos;
    ::close(fds[0]);
    ok = bench::wait_status(pid) == 0 && ok;
  }
  print_rate("drain_once_vell", printed, Clock::now() - t0);
  std::printf("drain_once_runs: runs=%ld\n", runs);
  // The baseline drains the same way, with as many sqlite3 shell runs as
  // there were polls, each taking and marking every pending row at once.
  long base_rows = pending_rows("bench-sp-base");
  t0 = Clock::now();
  for (long i = 0; i < runs; ++i) {
    ok = bench::time_once(sqlite_shell(
             "bench-sp-base",
             "BEGIN IMMEDIATE; SELECT id, from_id, body FROM messages WHERE delivered = 0 ORDER BY "
             "id; UPDATE messages SET delivered = 1 WHERE delivered = 0; COMMIT;")) &&
         ok;
  }
  print_rate("drain_once_sqlite3", base_rows, Clock::now() - t0);
  if (printed != spooled) {
    std::fprintf(stderr, "bench: %ld of %ld spooled messages printed\n", printed, spooled);
    ok = false;
  }
  return ok ? 0 : 1;
}

// The stand-in's last recorded call as a child to run again, from
// VELL_FAKE_CLAUDE_DIR/calls.jsonl.
std::optional<Child> last_claude_call() {
  const char* dir = std::getenv("VELL_FAKE_CLAUDE_DIR");
  if (!dir) return std::nullopt;
  std::ifstream in(std::filesystem::path(dir) / "calls.jsonl");
  std::string line, last;
  while (std::getline(in, line)) {
    if (!line.empty()) last = line;
  }
  auto call = nlohmann::json::parse(last, nullptr, false);
  if (!call.is_object() || !call["argv"].is_array()) return std::nullopt;
  Child c{{"claude"}, call.value("stdin", ""), -1, call.value("cwd", "")};
  for (const auto& a : call["argv"]) c.argv.push_back(a.get<std::string>());
  return c;
}

int commune_round_trip(int runs) {
  const std::string self = "rt", psyche = "rt-psyche";
  if (!bench::time_once({{g_vell, "setup", psyche}})) return 1;
  StreamPoll poll = start_stream_poll(self);
  if (!poll.port) return 1;
  pid_t wrapper = bench::start({{g_vell, "_psyche-wrapper", self, "0", "1", psyche + "-g1"}});
  auto dir = common::vellary::vellary_dir();
  auto until = Clock::now() + HANG_BOUND;
  while (!common::registry::lookup_address(psyche, dir) && Clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  bench::LineReader reader(poll.out);
  std::vector<Clock::duration> trip, own, tool;
  bool ok = common::registry::lookup_address(psyche, dir).has_value();
  if (!ok) std::fprintf(stderr, "bench: the psyche's poll never registered\n");
  for (int i = -3; i < runs && ok; ++i) {  // the first three warm up
    Child commune{{g_vell, "live", "commune", self}, "round trip " + std::to_string(i)};
    auto t = until_printed(commune, reader, "from=\"" + psyche + "\"");
    auto call = last_claude_call();
    auto u = call ? bench::time_once(*call) : std::nullopt;
    if (!t || !u) {
      std::fprintf(stderr, "bench: round trip %d failed\n", i);
      ok = false;
      break;
    }
    if (i >= 0) trip.push_back(*t), own.push_back(*u), tool.push_back(*t - *u);
  }
  // Stopping the psyche's perch ends its inner poll and the wrapper after it.
  (void)bench::time_once({{g_vell, "stop", psyche}});
  for (auto end = Clock::now() + HANG_BOUND; wrapper > 0 && Clock::now() < end;) {
    int status = 0;
    if (::waitpid(wrapper, &status, WNOHANG) == wrapper) wrapper = -1;
    else std::this_thread::sleep_for(20ms);
  }
  if (wrapper > 0) ::kill(wrapper, SIGKILL), bench::wait_status(wrapper);
  stop(poll);
  std::printf("commune_round_trip: %s\n", bench::format(bench::summarize(trip)).c_str());
  std::printf("commune_claude: %s\n", bench::format(bench::summarize(own)).c_str());
  std::printf("commune_tool: %s\n", bench::format(bench::summarize(tool)).c_str());
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "latency" && argc == 6) {
    g_vell = argv[2], g_push = argv[3], g_fair = argv[4];
    return latency(std::atoi(argv[5]));
  }
  if (mode == "throughput" && argc == 7) {
    g_vell = argv[2], g_push = argv[3], g_fair = argv[4];
    return throughput(std::atoi(argv[5]), std::atoi(argv[6]));
  }
  if (mode == "live-throughput" && argc == 7) {
    g_vell = argv[2], g_push = argv[3], g_fair = argv[4];
    return live_rounds(std::atoi(argv[5]), std::atoi(argv[6])) ? 0 : 1;
  }
  if (mode == "commune" && argc == 4) {
    g_vell = argv[2];
    return commune_round_trip(std::atoi(argv[3]));
  }
  std::fprintf(stderr,
               "usage: %s latency VELL PUSH_CLIENT FAIR_CLIENT RUNS\n"
               "       %s live-throughput VELL PUSH_CLIENT FAIR_CLIENT SENDERS EACH\n"
               "       %s throughput VELL PUSH_CLIENT FAIR_CLIENT SENDERS EACH\n"
               "       %s commune VELL RUNS\n",
               argv[0], argv[0], argv[0], argv[0]);
  return 2;
}
