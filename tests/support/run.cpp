#include "support/run.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

namespace testing_support {

std::string vell_binary() { return VELL_BINARY; }

std::vector<std::string> vell_argv(const std::vector<std::string>& args) {
  std::vector<std::string> argv{vell_binary()};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

RunOptions background(RunOptions options) {
  options.stdin_file = "/dev/null";
  options.out = Output::Null;
  options.err = Output::Null;
  options.own_group = true;
  return options;
}

Child start_vell(const std::vector<std::string>& args, const RunOptions& options) {
  return Child::start(vell_argv(args), background(options));
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return condition();
}

RunResult run(const std::vector<std::string>& argv, const RunOptions& options) {
  return Child::start(argv, options).run_to_end(options.timeout);
}

RunResult run_vell(const std::vector<std::string>& args, const RunOptions& options) {
  return run(vell_argv(args), options);
}

PartsRead read_in_parts(std::vector<std::string> args, const RunOptions& options, size_t most) {
  static const std::regex read_on(
      R"(\n\[Bytes [0-9]+ to [0-9]+ of [0-9]+ shown\. Read on: "\$VELL" ([^\]\n]*)\]\n$)");
  PartsRead read;
  while (read.parts.size() < most) {
    read.parts.push_back(run_vell(args, options));
    const RunResult& part = read.parts.back();
    if (part.status != 0) return read;
    std::smatch m;
    if (!std::regex_search(part.out, m, read_on)) {
      read.joined += part.out;
      read.complete = true;
      return read;
    }
    read.joined += part.out.substr(0, static_cast<size_t>(m.position(0)));
    args.clear();
    std::istringstream words(m[1].str());
    for (std::string word; words >> word;) {
      if (word.size() >= 2 && word.front() == '\'' && word.back() == '\'') {
        word = word.substr(1, word.size() - 2);
      }
      args.push_back(word);
    }
  }
  return read;
}

RunResult run_vell_measured(const std::vector<std::string>& args, const RunOptions& options) {
  char file[] = "/tmp/vell-peak-XXXXXX";
  int fd = ::mkstemp(file);
  if (fd < 0) return {};
  ::close(fd);
  std::vector<std::string> argv{VELL_TEST_HELPER, "peak", file, vell_binary()};
  argv.insert(argv.end(), args.begin(), args.end());
  RunResult result = run(argv, options);
  std::ifstream in(file);
  if (!(in >> result.peak_kib)) result.peak_kib = -1;
  ::unlink(file);
  return result;
}

}  // namespace testing_support
