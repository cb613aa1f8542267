#pragma once

// The echo-commune gate: the Self's idle hook leaves `.more-done` in the
// psyche's perch folder; once it is as old as the window (900 s) the
// wrapper starts the summariser, and while it is younger the next inner poll
// is shortened so that the wrapper wakes when the window closes.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>

namespace live::wrapper::echo_fire {

inline constexpr uint64_t ECHO_COMMUNE_WINDOW = 900;
inline constexpr uint64_t OVERRIDE_FLOOR_SECS = 60;

struct EchoFireDecision {
  enum class Kind { Fire, SkipNoSentinel, SkipSentinelFresh };
  Kind kind = Kind::SkipNoSentinel;
  std::chrono::seconds remaining{0};  // SkipSentinelFresh only
  bool operator==(const EchoFireDecision&) const = default;
};

// The sentinel's age from its birth time, else (a file system without one)
// its modification time; a time in the future counts as the oldest age.
[[nodiscard]]
std::optional<std::chrono::seconds> sentinel_age(const std::filesystem::path& sentinel);
EchoFireDecision echo_fire_decision(const std::filesystem::path& sentinel,
                                    std::chrono::seconds window);
bool should_fire(const std::filesystem::path& sentinel, std::chrono::seconds window);
// The one-shot pulse interval for a sentinel with `remaining` to go: at
// least the floor, and never longer than a non-zero `period`.
uint64_t short_pulse_secs(std::chrono::seconds remaining, uint64_t period);

}  // namespace live::wrapper::echo_fire
