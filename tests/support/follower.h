#pragma once

// What a child writes to a pipe, read as it comes by a thread of its own and
// kept whole, so that a case can look at it while the child runs and wait,
// within a bound, until it holds what the case waits for: a line, a count of
// messages, a body. A `Child` whose standard output is followed owns one.
//
//   auto& out = child.follower();
//   ASSERT_TRUE(out.wait_for([](const std::string& text) { return text.ends_with("\n"); }));
//   std::string so_far = out.text();

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "common/fd.h"
#include "support/machine_scale.h"

namespace testing_support {

class Follower {
 public:
  // Reads `from` until every writer has closed it or `finish()` is asked; the
  // first `skip` bytes read are not kept (what filled the pipe before).
  explicit Follower(common::fd::Fd from, size_t skip = 0);
  ~Follower();
  Follower(const Follower&) = delete;
  Follower& operator=(const Follower&) = delete;

  // What has come so far.
  std::string text();
  size_t size();
  // Waits up to `limit` until `holds` accepts what has come, asking it again
  // each time more comes; its last answer.
  bool wait_for(const std::function<bool(const std::string& text)>& holds,
                std::chrono::milliseconds limit =
                    machine_scale::hang_bound(std::chrono::seconds(30)));
  // Waits (up to `limit`) until nothing more has come for `quiet`.
  void wait_quiet(std::chrono::milliseconds quiet, std::chrono::milliseconds limit);
  // Reads what is left in the pipe without waiting for more, and stops: for a
  // writer that has ended (what it wrote is all in the pipe), however long
  // another process keeps the pipe open. All that came.
  const std::string& finish();

 private:
  void read_on(common::fd::Fd from);

  std::mutex mutex_;
  std::condition_variable grew_;
  std::string text_;
  size_t skip_ = 0;
  bool closed_ = false;       // every writer has closed the pipe
  common::fd::Fd stop_read_;  // readable once `finish` is asked
  common::fd::Fd stop_write_;
  std::thread reader_;
};

}  // namespace testing_support
