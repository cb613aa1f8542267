/*
 * Looks up the multiplexer's executable and frames message text, two steps that share no state.
 */
#include "common/tavrel.h"
#include "common/vellary/home.h"


namespace common::tavrel {

std::expected<Tavrel, TavrelError> Tavrel::make() {
  std::filesystem::path path = vellary::bin_dir() / "tavrel";
  std::error_code ec;
  // With `ec` passed, a failed look-up answers false instead of throwing, so it too ends as not
  // found.
  if (std::filesystem::exists(path, ec)) return Tavrel{path};
  return std::unexpected(TavrelError{std::make_error_code(std::errc::no_such_file_or_directory),
                                     "tavrel not found at " + path.string()});
}

std::string frame_message(std::string_view sender, std::string_view body) {
  std::string out(INCOMING_HEADER);
  out.append(" message from ").append(sender).append(" ---\n").append(body);
  return out;
}

}  // namespace common::tavrel
