// Cutting the Self's transcript down to the conversation since the cursor.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>

#include "common/fd.h"
#include "common/file.h"
#include "common/json.h"
#include "common/time.h"
#include "common/try.h"
#include "common/utf8.h"
#include "live/echo_commune.h"

namespace live::echo_commune {

namespace {

using common::json::Json;

// The result points into doc, so it must not be used after doc is gone. It is null when "message"
// is absent or no object, or has no "content"; a content of JSON null still gives a pointer, so
// callers test its type as well.
const Json* message_content(const Json& doc) {
  auto message = doc.find("message");
  if (message == doc.end() || !message->is_object()) return nullptr;
  auto content = message->find("content");
  return content == message->end() ? nullptr : &*content;
}

// One matching block is enough. Entries that are no objects, or have no string "type", are passed
// over rather than failing the line. Callers check first that blocks is an array.
bool has_block_of_type(const Json& blocks, std::initializer_list<std::string_view> types) {
  for (const auto& block : blocks) {
    if (!block.is_object()) continue;
    auto type = block.find("type");
    if (type == block.end() || !type->is_string()) continue;
    const auto& name = type->get_ref<const std::string&>();
    for (auto t : types) {
      if (name == t) return true;
    }
  }
  return false;
}

// The kept lines, the oldest dropped while they exceed the budget. Only a
// line that can still fit is ever held whole, so a huge tool output in the
// transcript costs no memory.
class Queue {
 public:
  explicit Queue(uint64_t cap) : cap_(cap) {}
  void push(std::string line) {
    // The extra byte is the newline extract_excerpt writes after each line, so total_ is the size
    // the excerpt file will have. With a cap of 10, two lines of 4 bytes count 5 + 5 and both
    // stay; a third makes 15, the oldest goes, and the total is 10 again.
    total_ += line.size() + 1;
    lines_.push_back(std::move(line));
    while (total_ > cap_ && !lines_.empty()) {
      // total_ is unsigned: taking off no more than it holds keeps it from wrapping to a huge
      // value.
      total_ -= std::min<uint64_t>(total_, lines_.front().size() + 1);
      lines_.pop_front();
    }
  }
  const std::deque<std::string>& lines() const { return lines_; }

 private:
  uint64_t cap_;
  uint64_t total_ = 0;
  std::deque<std::string> lines_;
};

}  // namespace

bool keep_line(std::string_view line, int64_t last_epoch) {
  if (line.empty()) return false;
  // The false turns off exceptions, so a malformed line comes back as a discarded value and is
  // simply not kept.
  Json doc = Json::parse(line, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return false;
  auto ts = doc.find("timestamp");
  if (ts == doc.end() || !ts->is_string()) return false;
  auto epoch = common::time::parse_rfc3339(ts->get_ref<const std::string&>());
  // The cursor itself is excluded: with last_epoch 100, a line at 100 is dropped and one at 101 is
  // kept.
  if (!epoch || *epoch <= last_epoch) return false;
  auto type_it = doc.find("type");
  // A missing or non-string type becomes the empty string, which matches neither role below and
  // ends in the final false.
  std::string type = type_it != doc.end() && type_it->is_string() ? type_it->get<std::string>() : "";
  const Json* content = message_content(doc);
  if (type == "user") {
    if (content == nullptr) return false;
    if (content->is_string() || content->is_object()) return true;
    // A single tool_result block drops the whole line, even when text stands beside it.
    return content->is_array() && !has_block_of_type(*content, {"tool_result"});
  }
  if (type == "assistant") {
    // A line with a text or thinking block is kept whole, other blocks included; one that has only
    // other blocks, such as tool calls, is dropped.
    return content != nullptr && content->is_array() &&
           has_block_of_type(*content, {"text", "thinking"});
  }
  return false;
}

std::expected<ExcerptStats, std::error_code> extract_excerpt(const std::filesystem::path& source,
                                                             const std::filesystem::path& dest,
                                                             int64_t last_epoch, uint64_t cap) {
  // Non-blocking, so that a FIFO in the transcript's place cannot hang the run.
  TRY_ASSIGN(auto in, common::fd::Fd::open(source, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return std::unexpected(common::fd::last_error());
  // Asked of the open descriptor, so the answer is about the very file that is read below. The
  // error is not "no such file", so to_excerpt_source reports it as ExcerptIoErr and not as
  // missing.
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::make_error_code(std::errc::invalid_argument));

  ExcerptStats stats;
  Queue queue(cap);
  // The test keeps cap + 1 from wrapping to 0 at the largest value, which would make every
  // non-empty line overlong.
  const uint64_t line_limit = cap < UINT64_MAX ? cap + 1 : cap;
  std::string line;
  bool overlong = false;  // the current line can no longer fit the budget
  // Ends the current line and resets the state for the next. An overlong line is neither kept nor
  // counted as unreadable.
  auto finish_line = [&] {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!overlong) {
      // unreadable counts only lines that are not valid UTF-8; valid text that is not JSON is
      // refused by keep_line without being counted.
      if (!common::utf8::is_valid(line)) {
        ++stats.unreadable;
      } else if (keep_line(line, last_epoch)) {
        queue.push(std::move(line));
      }
    }
    // The string may have been moved into the queue; clearing it gives it a known empty state
    // before it is appended to again.
    line.clear();
    overlong = false;
  };
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(common::fd::last_error());
    }
    if (n == 0) break;
    std::string_view chunk(buf, static_cast<size_t>(n));
    while (!chunk.empty()) {
      size_t nl = chunk.find('\n');
      std::string_view piece = chunk.substr(0, nl);
      // A line longer than the budget (plus a "\r") is dropped whatever it holds.
      if (!overlong && line.size() + piece.size() > line_limit) {
        // From here the rest of the line is skipped, over further reads if need be, until its
        // newline lets finish_line lower the flag.
        overlong = true;
        line.clear();
      }
      if (!overlong) line.append(piece);
      // The line goes on in the next read; what has come so far waits in line.
      if (nl == std::string_view::npos) break;
      finish_line();
      chunk.remove_prefix(nl + 1);
    }
  }
  // The last line may have no newline: for "a\nb" the loop finishes only "a", and "b" is finished
  // here.
  if (!line.empty() || overlong) finish_line();

  TRY_ASSIGN(auto out, common::fd::Fd::open(
                           dest, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  for (const auto& kept : queue.lines()) {
    std::string text = kept + "\n";
    // A failed write leaves a partial file at dest; run removes its excerpt file however the run
    // ends.
    if (auto ec = common::file::write_all(out.get(), text)) return std::unexpected(ec);
    stats.bytes += text.size();
    stats.lines += 1;
  }
  return stats;
}

ExcerptSource to_excerpt_source(const std::expected<ExcerptStats, std::error_code>& result) {
  if (result) return ExcerptOk{*result};
  if (result.error() == std::errc::no_such_file_or_directory) return ExcerptMissing{};
  return ExcerptIoErr{result.error().message()};
}

// A cut that failed on an existing transcript moves the cursor too, and commune leaves it moved.
// Only a missing transcript leaves it alone, so the window is still open to the next run.
bool should_bump_cursor(const ExcerptSource& source) {
  return !std::holds_alternative<ExcerptMissing>(source);
}

// Bytes, lines, unreadable, tag: commune unpacks them by position, and the first three share a
// type, so a changed order would still compile and log wrong numbers. The tags are literals and
// outlive source.
std::tuple<uint64_t, uint64_t, uint64_t, std::string_view> excerpt_source_tag(
    const ExcerptSource& source) {
  if (const auto* ok = std::get_if<ExcerptOk>(&source)) {
    return {ok->stats.bytes, ok->stats.lines, ok->stats.unreadable, "ok"};
  }
  if (std::holds_alternative<ExcerptMissing>(source)) return {0, 0, 0, "missing"};
  return {0, 0, 0, "io_err"};
}

}  // namespace live::echo_commune
