#pragma once

// The link to the terminal multiplexer `tavrel`, an executable the tool
// expects in HOME/bin. Frame of an incoming message, byte for byte:
//   "--- [INCOMING] message from " SENDER " ---\n" BODY

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace common::tavrel {

inline constexpr std::string_view INCOMING_HEADER = "--- [INCOMING]";

struct TavrelError {
  std::error_code code;  // `no_such_file_or_directory` when it is missing
  std::string message;   // "tavrel not found at PATH"
};

// A handle exists only for an executable that was present when it was made.
struct Tavrel {
  std::filesystem::path path;

  // HOME/bin/tavrel (creating HOME/bin when missing), or the not-found error.
  [[nodiscard]]
  static std::expected<Tavrel, TavrelError> make();
};

std::string frame_message(std::string_view sender, std::string_view body);

}  // namespace common::tavrel
