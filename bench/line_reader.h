#pragma once

// Reads the standard output of a stream poll line by line, with a time
// limit, as the Monitor that follows a session's poll does.

#include <chrono>
#include <optional>
#include <string>

namespace bench {

class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  // The next line without its line feed, or nothing when the stream ended
  // or `limit` passed first.
  std::optional<std::string> next(std::chrono::milliseconds limit);

 private:
  int fd_;
  std::string buffer_;
};

}  // namespace bench
