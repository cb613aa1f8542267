/*
 * Waits for one frame against a deadline fixed at the start, so that accepts which end without a
 * frame do not lengthen the wait.
 */
#include "support/listening.h"

namespace testing_support {

std::optional<std::string> next_frame(common::listener::PerchListener& listener,
                                      std::chrono::seconds limit) {
  auto end = common::protocol::Clock::now() + limit;
  while (common::protocol::Clock::now() < end) {
    if (auto t = common::listener::accept_blocking_until(listener, end)) return t;
  }
  return std::nullopt;
}

std::future<std::optional<std::string>> catch_frame(common::listener::PerchListener& listener,
                                                    std::chrono::seconds limit) {
  // The listener is held by reference and must outlive the thread.
  return std::async(std::launch::async, [&listener, limit] { return next_frame(listener, limit); });
}

}  // namespace testing_support
