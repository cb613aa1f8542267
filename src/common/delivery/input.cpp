#include "common/delivery.h"
#include "common/file.h"
#include "common/utf8.h"

namespace common::delivery {

std::expected<std::string, std::string> read_message_input(std::FILE* in, std::string_view what) {
  auto read = file::read_stream(in, MAX_MESSAGE_BYTES);
  auto invalid = [&](std::string_view why) {
    return std::unexpected("INVALID_BODY: the " + std::string(what) + " on standard input is " +
                           std::string(why));
  };
  if (!read && read.error() == std::errc::file_too_large) {
    return invalid(file::read_failure_text(read.error(), MAX_MESSAGE_BYTES));
  }
  if (!read) return std::unexpected("INPUT_FAILED: stdin read failed: " + read.error().message());
  if (!utf8::is_valid(*read)) return invalid("not valid UTF-8");
  return std::move(*read);
}

}  // namespace common::delivery
