#pragma once

// The psyche's hand-over record, `wrapper-state.json` in the psyche's perch
// folder: the `claude` session that outlives one wrapper process.
//
//   {
//     "session_uuid": "12345678-1234-1234-1234-123456789012",
//     "gen": 3,
//     "last_fresh_launch_epoch": 1765000000
//   }
//
// Written pretty (two blanks, no final line feed) through the store's atomic
// write (a sibling temporary and a rename). Readers take the keys in any order
// and skip unknown ones; all three must be there with values of the right
// type and range. The wrapper publishes it whenever its session starts and a
// successor consumes it; live start and signoff only read it. Callers pass
// the psyche's perch id, never the Self's.
//
// Also the wrapper pid file, HOME/status/.psyche-wrapper-ID.pid (ID the
// Self's id): the running wrapper's pid in decimal, no line feed.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace live::wrapper_state {

struct WrapperHandoffState {
  std::string session_uuid;
  uint32_t gen = 0;
  int64_t last_fresh_launch_epoch = 0;
  bool operator==(const WrapperHandoffState&) const = default;
};

std::string render(const WrapperHandoffState& record);
// Nothing when the text is not such a record.
[[nodiscard]]
std::optional<WrapperHandoffState> parse(std::string_view text);

// perch_dir(perch_id)/wrapper-state.json; creates nothing below the store.
std::filesystem::path wrapper_state_path(std::string_view perch_id);

// Replaces `path` so that readers see the old or the new whole record.
[[nodiscard]]
std::expected<void, std::error_code> write_atomic(const std::filesystem::path& path,
                                                  const WrapperHandoffState& record);
// The consuming read: a readable file is removed, valid or not (a broken
// record must not hold back every later start); a valid one is returned.
[[nodiscard]]
std::optional<WrapperHandoffState> load_and_delete(const std::filesystem::path& path);
// The read of outside readers: never changes the file.
[[nodiscard]]
std::optional<WrapperHandoffState> read_wrapper_state(std::string_view perch_id);
// Creates the perch folder when missing, then `write_atomic`.
[[nodiscard]]
std::expected<void, std::error_code> write_wrapper_state(std::string_view perch_id,
                                                         const WrapperHandoffState& record);

// HOME/status/.psyche-wrapper-SELF_ID.pid
std::filesystem::path psyche_wrapper_pid_file(std::string_view self_id);

}  // namespace live::wrapper_state
