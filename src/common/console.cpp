#include "common/console.h"

#include "common/utf8.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace common::console {
namespace {

void emit(std::string_view colour, std::string_view symbol, std::string_view text) {
  std::string line;
  line.append(colour).append(symbol).append(" ").append(text).append("\x1b[0m\n");
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// Once its last reader has closed, a pipe or socket reports an error or a
// hang-up to a writer that asks; a full disk or a bad descriptor does not.
bool reader_gone(int fd) {
  pollfd p{fd, POLLOUT, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLERR | POLLHUP)) != 0;
}

}  // namespace

void ignore_broken_pipe() { ::signal(SIGPIPE, SIG_IGN); }

int finish_output(int status, std::string_view command) {
  errno = 0;
  bool flushed = std::fflush(stdout) == 0;
  int error = flushed ? 0 : errno;
  if (flushed && !std::ferror(stdout)) return status;
  if (error == EPIPE || reader_gone(STDOUT_FILENO) || status != 0) return status;
  // An earlier write failed and took its reason with it.
  std::string reason = error ? std::strerror(error) : "a write failed";
  std::string line = "OUTPUT_FAILED: vell " + std::string(command) +
                     " cannot write its output: " + reason + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  return 1;
}

void eprint_status_line(std::string_view symbol, std::string_view text) {
  emit("\x1b[36m", symbol, text);
}

void eprint_warning(std::string_view text) { emit("\x1b[31m", "\xE2\x9A\xA0", text); }

std::string one_line(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const bool utf8 = utf8::is_valid(text);
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u != 0x7f && (u < 0x80 || utf8)) {
      out.push_back(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      static const char hex[] = "0123456789abcdef";
      out += "\\x";
      out.push_back(hex[u >> 4]);
      out.push_back(hex[u & 15]);
    }
  }
  return out;
}

}  // namespace common::console
