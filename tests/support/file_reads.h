#pragma once

// How often a file has been read since a point: a sign that a process which
// reads it once a pass has made its passes, where nothing else shows them.

#include <filesystem>

namespace testing_support {

// Counts the opens for reading of one existing file that were closed again
// (inotify's IN_CLOSE_NOWRITE), from its construction on, by any process.
class FileReads {
 public:
  explicit FileReads(const std::filesystem::path& file);
  ~FileReads();
  FileReads(const FileReads&) = delete;
  FileReads& operator=(const FileReads&) = delete;
  bool watching() const { return fd_ >= 0; }
  // The reads so far; waits for none.
  int count();
  // Whether `n` more reads than now come within a bound on a hang.
  bool more(int n);

 private:
  int fd_ = -1;
  int seen_ = 0;
};

}  // namespace testing_support
