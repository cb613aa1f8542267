#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "common/listener.h"

namespace testing_support {

// Waits on `listener` until a frame arrives, for at most `limit` in all.
std::optional<std::string> next_frame(common::listener::PerchListener& listener,
                                      std::chrono::seconds limit = std::chrono::seconds(20));

}  // namespace testing_support
