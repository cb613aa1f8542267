#pragma once

// What a psyche's wrapper and its inner poll (`vell poll SELF-psyche listen
// --psyche --once`, under VELL_UNDER_WRAPPER=1) tell each other: the
// wrapper's pid in the poll's environment, the delivery in hand on disk,
// and the poll's exit status. The wrapper reads the status alone, never the
// poll's error line, whose words are for people (and may change):
//   0  a delivery was printed, or none came (a pulse, a stop, `ready` gone);
//   1  it failed for any other reason (one line on standard error), a
//      closed standard descriptor among them, and took nothing: what it
//      printed before it failed (a line cut short) is no delivery;
//   2  it left the perch to a hand-off the wrapper makes (HANDOFF_DEFER:ID);
//   3  it failed as 1 does, while the store takes no writes (a full,
//      read-only or failing disk): the wrapper waits that out, counting no
//      empty poll.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace vell::poll {

inline constexpr int HANDOFF_DEFER_EXIT_CODE = 2;
inline constexpr int STORE_TAKES_NO_WRITES_EXIT_CODE = 3;

// The wrapper's pid, in its inner poll's environment: a poll whose wrapper
// died before the poll could ask to be told of that death sees it gone at
// once, instead of taking the process that inherited it for its wrapper.
inline constexpr const char* WRAPPER_PID_ENV = "VELL_WRAPPER_PID";

// Whether this poll runs under a psyche's wrapper (VELL_UNDER_WRAPPER=1).
bool under_wrapper();

// --- The delivery in hand of a psyche's wrapper.
//
// A wrapper's inner poll (`--psyche --once` under VELL_UNDER_WRAPPER=1)
// keeps the delivery it takes on disk before anyone is told it was taken
// (a frame's receipt, a row's mark), so that a wrapper killed outright (a
// SIGKILL, a crash) loses nothing with its memory:
// `delivery-in-hand.json` in the psyche's perch folder,
//   {"delivery": "<what the inner poll printed>", "answer": "<the reply>"}
// The wrapper adds "answer" once the psyche has answered (an empty one once
// the final run of a signoff has ended), and removes the file once it is
// done with the delivery, whatever its kind (the markers handed on, the
// wrapper ended); it takes a file it finds before it polls: with an answer
// the run is not repeated (only the markers are sent), without one the
// delivery is run. So a delivery is run twice
// only when the kill falls between the end of its run and the write of its
// answer, and an answer's markers are sent twice only when the kill falls
// while they are being sent. A write goes through the one temporary
// `delivery-in-hand.json.tmp` (one writer at a time: the wrapper, or the
// poll it waits for), so a writer killed midway leaves at most that one.
namespace in_hand {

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

// Replaces the kept file, flushed to the disk before it takes the place of
// the old one (the perch folder must exist).
[[nodiscard]]
std::expected<void, std::error_code> keep(std::string_view psyche_id, const Kept& kept);
// The kept delivery; nothing when there is none. A file that cannot be read
// or parsed is an error (its text), and stays where it is.
[[nodiscard]]
std::expected<std::optional<Kept>, std::string> read_kept(std::string_view psyche_id);
// Removes the kept file; one already gone is no error.
[[nodiscard]]
std::error_code forget(std::string_view psyche_id);
// Removes what writers killed midway left: the temporary, and those of the
// older writers (`delivery-in-hand.json.tmp.*`).
void remove_leftovers(std::string_view psyche_id);

}  // namespace in_hand
}  // namespace vell::poll
