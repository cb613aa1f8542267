#include "common/console.h"

#include "common/utf8.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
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

// Whether standard output failed other than by its reader going away; the
// failure's error in `error` (0 when an earlier write took it).
bool output_failed(int& error) {
  errno = 0;
  bool flushed = std::fflush(stdout) == 0;
  error = flushed ? 0 : errno;
  if (flushed && !std::ferror(stdout)) return false;
  return error != EPIPE && !reader_gone(STDOUT_FILENO);
}

}  // namespace

void print_output_failed(std::string_view command, int error) {
  std::string reason = error ? std::strerror(error) : "a write failed";
  std::string line = "OUTPUT_FAILED: vell " + std::string(command) +
                     " cannot write its output: " + reason + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

std::optional<int> closed_standard_descriptor() {
  for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) return fd;
  }
  return std::nullopt;
}

bool refuse_closed_descriptor(std::string_view who) {
  auto fd = closed_standard_descriptor();
  if (!fd) return false;
  if (*fd == STDERR_FILENO) return true;
  std::string line = "OUTPUT_FAILED: " + std::string(who) + " cannot write its output: standard " +
                     (*fd == STDIN_FILENO ? "input" : "output") + " is closed\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  return true;
}

int finish_output(int status, std::string_view command) {
  int error = 0;
  if (!output_failed(error) || status != 0) return status;
  print_output_failed(command, error);
  return 1;
}

int finish_hook_output(std::string_view command) {
  int error = 0;
  // A closed output fails no write of a hook that wrote nothing, or held
  // back what it would have taken.
  if (::fcntl(STDOUT_FILENO, F_GETFD) == -1) {
    print_output_failed(command, EBADF);
  } else if (output_failed(error)) {
    print_output_failed(command, error);
  }
  return 0;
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

std::string shell_word(std::string_view text) {
  auto plain = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("/._-+:@%,").find(c) != std::string_view::npos;
  };
  if (!text.empty() && std::ranges::all_of(text, plain)) return std::string(text);
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\'');
  return out;
}

}  // namespace common::console
