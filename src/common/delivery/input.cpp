/*
 * Reads a message body from an open stream or a named file, capped at MAX_MESSAGE_BYTES, and puts
 * both through one check, so that the two sources report faults alike. A fault's mark tells unfit
 * content from a read that failed, and the reader for standard input picks its error prefix by
 * that mark.
 */
#include "common/delivery.h"
#include "common/file.h"
#include "common/utf8.h"

namespace common::delivery {
namespace {

std::expected<std::string, InputFault> as_message(
    std::expected<std::string, std::error_code> read) {
  if (!read) {
    // Too much input is a fault of the content, so it is marked invalid; other read errors leave
    // the mark false.
    if (read.error() == std::errc::file_too_large) {
      return std::unexpected(
          InputFault{true, file::read_failure_text(read.error(), MAX_MESSAGE_BYTES)});
    }
    return std::unexpected(InputFault{false, read.error().message()});
  }
  if (!utf8::is_valid(*read)) return std::unexpected(InputFault{true, "not valid UTF-8"});
  return std::move(*read);
}

}  // namespace

std::expected<std::string, InputFault> read_message_stream(std::FILE* in) {
  return as_message(file::read_stream(in, MAX_MESSAGE_BYTES));
}

std::expected<std::string, InputFault> read_message_file(const std::filesystem::path& file) {
  return as_message(file::read_named_input(file, MAX_MESSAGE_BYTES));
}

std::expected<std::string, std::string> read_message_input(std::FILE* in, std::string_view what) {
  auto read = read_message_stream(in);
  if (read) return std::move(*read);
  if (!read.error().invalid) {
    return std::unexpected("INPUT_FAILED: stdin read failed: " + read.error().why);
  }
  return std::unexpected("INVALID_BODY: the " + std::string(what) + " on standard input is " +
                         read.error().why);
}

}  // namespace common::delivery
