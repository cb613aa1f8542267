#pragma once

// The wrapper log, HOME/logs/psyche-SELF.log (0600: it holds whole prompts
// and answers): every step of the wrapper, one line each behind the local
// time of day, and what `claude` read and answered as blocks of marked lines.
//
// A wrapper lives for weeks: the log is held to MAX_LOG_BYTES. Once the
// file has reached it, the next entry first moves it to psyche-SELF.log.1,
// replacing the one kept there before, so that the two hold the latest
// entries in at most twice the bound (and one entry). A block keeps at most
// MAX_BLOCK_BYTES of its text, then says how much it left out.

#include <cstddef>
#include <filesystem>
#include <string_view>

namespace live::wrapper {

inline constexpr size_t MAX_LOG_BYTES = size_t{8} << 20;
inline constexpr size_t MAX_BLOCK_BYTES = size_t{1} << 20;

class WrapperLog {
 public:
  // The log of the wrapper of `self_id`; its folder is made when missing.
  explicit WrapperLog(std::string_view self_id);

  // One line: a line break in the message cannot start a line of its own.
  void line(std::string_view message) const;
  // The header as a line, then every line of the text behind the block mark,
  // so that what `claude` answers can never pass for a line of the wrapper's
  // own.
  void block(std::string_view header, std::string_view text) const;

  const std::filesystem::path& path() const { return path_; }

 private:
  // Appends `text`, moving a full file aside first.
  void append(std::string_view text) const;
  std::filesystem::path path_;
};

}  // namespace live::wrapper
