#include "live/wrapper/log.h"

#include <sys/stat.h>

#include <cstdint>
#include <ctime>

#include "common/file.h"
#include "common/text.h"
#include "common/utf8.h"
#include "common/vellary/home.h"

namespace live::wrapper {
namespace fs = std::filesystem;

namespace {

// The local time of day; a reader finds the day from the file's times.
std::string stamp_prefix() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  char text[16] = "??:??:??";
  if (::localtime_r(&now, &local) != nullptr) std::strftime(text, sizeof text, "%H:%M:%S", &local);
  return "[" + std::string(text) + "] ";
}

fs::path wrapper_log_path(std::string_view self_id) {
  fs::path dir = common::vellary::zek_home() / "logs";
  (void)common::file::create_private_dirs(dir);
  return dir / ("psyche-" + std::string(self_id) + ".log");
}

}  // namespace

WrapperLog::WrapperLog(std::string_view self_id) : path_(wrapper_log_path(self_id)) {}

void WrapperLog::append(std::string_view text) const {
  // Looked at before each entry, as the entries of a successor that shares
  // the file during a hand-over come in between. Two that both find it full
  // move it aside once; the second move, of a file just begun, costs the
  // first one's older half.
  struct stat st {};
  if (::lstat(path_.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
      static_cast<uint64_t>(st.st_size) >= MAX_LOG_BYTES) {
    std::error_code ec;
    fs::rename(path_, fs::path(path_.string() + ".1"), ec);
  }
  common::file::append_private_log(path_, text);
}

void WrapperLog::line(std::string_view message) const {
  std::string line = stamp_prefix();
  for (char c : message) line += c == '\n' || c == '\r' ? ' ' : c;
  append(line + "\n");
}

void WrapperLog::block(std::string_view header, std::string_view text) const {
  line(header);
  constexpr std::string_view MARK = ">>>  ";
  std::string block;
  size_t left_out = 0;
  if (text.size() > MAX_BLOCK_BYTES) {
    size_t kept = common::utf8::floor_boundary(text, MAX_BLOCK_BYTES);
    left_out = text.size() - kept;
    text = text.substr(0, kept);
  }
  if (common::text::trim_ascii_white_space(text).empty()) {
    block.append(MARK).append("(empty)\n");
  } else {
    if (text.ends_with('\n')) text.remove_suffix(1);
    size_t start = 0;
    for (;;) {
      size_t end = text.find('\n', start);
      std::string_view one = text.substr(start, end == std::string_view::npos ? end : end - start);
      if (one.ends_with('\r')) one.remove_suffix(1);
      block.append(MARK);
      for (char c : one) block += c == '\r' ? ' ' : c;
      block += '\n';
      if (end == std::string_view::npos) break;
      start = end + 1;
    }
  }
  if (left_out > 0) {
    block.append(MARK).append("[").append(std::to_string(left_out)).append(" more bytes not logged]\n");
  }
  append(block);
}

}  // namespace live::wrapper
