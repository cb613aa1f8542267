#pragma once

// The delivery in hand, kept on disk while the psyche answers it, so that a
// wrapper killed outright (SIGKILL, a crash) does not lose it with its
// memory: `delivery-in-hand.json` in the psyche's perch folder,
//   {"delivery": "<what the inner poll printed>", "answer": "<the reply>"}
// written through the atomic write before the run, again with "answer" once
// the run has answered, and removed once the answer's markers are handed on.
// The next wrapper takes it before its first poll: with an answer only the
// markers are sent (the run is not repeated); without one the delivery is
// run. So a delivery is run twice only when the kill falls between the end
// of its run and the write of its answer, and an answer's markers are sent
// twice only when the kill falls while they are being sent.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace live::wrapper::in_hand {

// A kept file larger than this is taken for a broken one.
inline constexpr size_t MAX_KEPT_BYTES = 128u << 20;

struct Kept {
  std::string delivery;
  std::optional<std::string> answer;
  bool operator==(const Kept&) const = default;
};

std::string render(const Kept& kept);
// Nothing when the text is not such a record.
[[nodiscard]]
std::optional<Kept> parse(std::string_view text);

// perch_dir(psyche_id)/delivery-in-hand.json
std::filesystem::path kept_path(std::string_view psyche_id);

// Replaces the kept file (the perch folder must exist).
[[nodiscard]]
std::expected<void, std::error_code> keep(std::string_view psyche_id, const Kept& kept);
// The kept delivery; nothing when there is none. A file that cannot be read
// or parsed is an error (its text), and stays where it is.
[[nodiscard]]
std::expected<std::optional<Kept>, std::string> read_kept(std::string_view psyche_id);
// Removes the kept file; one already gone is no error.
[[nodiscard]]
std::error_code forget(std::string_view psyche_id);

}  // namespace live::wrapper::in_hand
