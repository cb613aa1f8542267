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

}  // namespace testing_support
