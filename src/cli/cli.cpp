#include "cli/cli.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "vell/new_alarm.h"
#include "vell/poll.h"
#include "vell/send.h"

// TEMPORARY: a minimal dispatch of setup, send, poll and new-alarm for the
// messaging tests, until the real command tree takes this file's place.
namespace cli {
namespace {

int usage(const char* what) {
  std::fprintf(stderr, "error: %s\n", what);
  return 2;
}

bool number(const std::string& s, uint64_t& out) {
  if (s.empty() || s.find_first_not_of("0123456789") != std::string::npos) return false;
  try {
    out = std::stoull(s);
  } catch (...) {
    return false;
  }
  return true;
}

int poll(const std::vector<std::string>& a) {
  vell::poll::PollOptions o;
  std::vector<std::string> pos;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto& w = a[i];
    bool has_value = i + 1 < a.size();
    if (w == "--setup") o.setup = true;
    else if (w == "--live") o.live = true;
    else if (w == "--psyche") o.psyche = true;
    else if (w == "--once") o.once = true;
    else if (w == "--timeout" && has_value) {
      if (!number(a[++i], o.timeout)) return usage("invalid --timeout");
    } else if (w == "--pulse-interval" && has_value) {
      uint64_t n = 0;
      if (!number(a[++i], n)) return usage("invalid --pulse-interval");
      o.pulse_interval = n;
    } else if (w == "--session-id" && has_value) o.session_id = a[++i];
    else pos.push_back(w);
  }
  if (pos.empty() || pos.size() > 2) return usage("usage: vell poll <ID> [MODE]");
  o.id = pos[0];
  if (pos.size() == 2) o.mode = pos[1];
  return vell::poll::run_poll(o);
}

int new_alarm(const std::vector<std::string>& a) {
  vell::new_alarm::NewAlarmOptions o;
  std::vector<std::string> pos;
  bool rest = false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!rest && a[i] == "--") rest = true;
    else if (!rest && a[i] == "--message-file" && i + 1 < a.size()) o.message_file = a[++i];
    else pos.push_back(a[i]);
  }
  if (pos.size() < 2) return usage("usage: vell new-alarm <SELF_ID> <TIME_SPEC> [MESSAGE]...");
  o.self_id = pos[0];
  o.time_spec = pos[1];
  o.message.assign(pos.begin() + 2, pos.end());
  return vell::new_alarm::run_new_alarm(o);
}

int send(const std::vector<std::string>& a) {
  vell::send::SendOptions o;
  std::vector<std::string> pos;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] == "--deferred") o.deferred = true;
    else if (a[i] == "--reply-to" && i + 1 < a.size()) o.reply_to = a[++i];
    else pos.push_back(a[i]);
  }
  if (pos.empty() || pos.size() > 2) return usage("usage: vell send <TARGET> [FROM]");
  o.target = pos[0];
  if (pos.size() == 2) o.from = pos[1];
  return vell::send::run_send(o, vell::send::standard_streams());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (std::strcmp(argv[1], "--version") == 0 || std::strcmp(argv[1], "-V") == 0)) {
    std::printf("vell %s\n", VELL_VERSION);
    return 0;
  }
  std::vector<std::string> args(argv + (argc > 1 ? 2 : 1), argv + argc);
  std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "setup" && !args.empty() && args.size() <= 2) {
    return vell::poll::run_setup({args[0], args.size() == 2 ? args[1] : "listen"});
  }
  if (cmd == "poll") return poll(args);
  if (cmd == "new-alarm") return new_alarm(args);
  if (cmd == "send" || cmd == "deliver") return send(args);
  std::fprintf(stderr, "vell: the command line is not available in this build\n");
  return 1;
}

}  // namespace cli
