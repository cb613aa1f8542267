#pragma once

#include <chrono>
#include <future>
#include <optional>
#include <string>

#include "common/listener.h"

namespace testing_support {

// Waits on `listener` until a frame arrives, for at most `limit` in all.
std::optional<std::string> next_frame(common::listener::PerchListener& listener,
                                      std::chrono::seconds limit = std::chrono::seconds(20));

// `next_frame` on a thread of its own, for a test that sends from this one: a
// sender waits for the listener to take its frame.
std::future<std::optional<std::string>> catch_frame(
    common::listener::PerchListener& listener,
    std::chrono::seconds limit = std::chrono::seconds(20));

}  // namespace testing_support
