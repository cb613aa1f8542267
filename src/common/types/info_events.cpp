// The perch record read from the parser's events: what `parse_info_json`
// accepts, field for field, without the document it builds on the way. A
// listing reads every record of the store, and the document, with its keys
// checked for duplicates through a callback, cost most of each read. Only
// `project_history`, read by the same entry reader, is still built as a
// document. Plain records are scanned without the parser (`PlainScan`).

#include <array>
#include <bitset>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/text.h"
#include "common/types.h"

namespace common::types {
namespace {

using json::Json;
using DocumentBuilder = nlohmann::detail::json_sax_dom_parser<Json>;

enum class Field {
  Other,
  VellId,
  Started,
  Mode,
  SessionId,
  Pid,
  State,
  ParentPid,
  ParentId,
  AgentId,
  Cwd,
  ProjectHistory,
  ParentStart,
  PidStart,
  BootId,
  PidNs,
};

Field field_of(std::string_view key) {
  static constexpr std::array<std::pair<std::string_view, Field>, 15> FIELDS{{
      {"vell_id", Field::VellId},
      {"started", Field::Started},
      {"mode", Field::Mode},
      {"session_id", Field::SessionId},
      {"pid", Field::Pid},
      {"state", Field::State},
      {"parent_pid", Field::ParentPid},
      {"parent_id", Field::ParentId},
      {"agent_id", Field::AgentId},
      {"cwd", Field::Cwd},
      {"project_history", Field::ProjectHistory},
      {"parent_start", Field::ParentStart},
      {"pid_start", Field::PidStart},
      {"boot_id", Field::BootId},
      {"pid_ns", Field::PidNs},
  }};
  for (const auto& [name, field] : FIELDS) {
    if (name == key) return field;
  }
  return Field::Other;
}

// The keys of one open object, so that a duplicate fails the record as it
// fails the document reader; a short list until the object grows long.
class KeysSeen {
 public:
  bool add(const std::string& key) {
    if (many_.empty() && few_.size() < 32) {
      for (const auto& k : few_) {
        if (k == key) return false;
      }
      few_.push_back(key);
      return true;
    }
    if (many_.empty()) many_.insert(few_.begin(), few_.end());
    return many_.insert(key).second;
  }

 private:
  std::vector<std::string> few_;
  std::set<std::string> many_;
};

class InfoRecordEvents {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  bool null() {
    if (history_) return history_->null();
    return top_value(Field::ParentPid, Field::ParentId, Field::AgentId, Field::Cwd,
                     Field::ParentStart, Field::PidStart, Field::BootId, Field::PidNs);
  }
  bool boolean(bool value) {
    if (history_) return history_->boolean(value);
    return top_value();
  }
  bool number_integer(number_integer_t value) {
    if (history_) return history_->number_integer(value);
    return top_value();
  }
  bool number_unsigned(number_unsigned_t value) {
    if (history_) return history_->number_unsigned(value);
    if (depth_ != 1) return depth_ > 1;
    switch (field_) {
      case Field::ParentStart: record_.parent_start = value; return true;
      case Field::PidStart: record_.pid_start = value; return true;
      case Field::PidNs: record_.pid_ns = value; return true;
      default: break;
    }
    if (field_ != Field::Pid && field_ != Field::ParentPid) return skipped(field_);
    if (value > 0xFFFFFFFFull) return false;
    if (field_ == Field::Pid) {
      record_.pid = PidValue::number(static_cast<uint32_t>(value));
      has_pid_ = true;
    } else {
      record_.parent_pid = static_cast<uint32_t>(value);
    }
    return true;
  }
  bool number_float(number_float_t value, const string_t& text) {
    if (history_) return history_->number_float(value, text);
    return top_value();
  }
  bool binary(binary_t& value) {
    if (history_) return history_->binary(value);
    return top_value();
  }
  bool string(string_t& value) {
    if (history_) return history_->string(value);
    if (depth_ != 1) return depth_ > 1;
    switch (field_) {
      case Field::VellId: return take(record_.vell_id, value, 0);
      case Field::Started: return take(record_.started, value, 1);
      case Field::Mode: return take(record_.mode, value, 2);
      case Field::SessionId: return take(record_.session_id, value, 3);
      case Field::Pid:
        record_.pid = PidValue::text(std::move(value));
        has_pid_ = true;
        return true;
      case Field::State: {
        auto state = parse_perch_state(value);
        if (!state) return false;
        record_.state = *state;
        has_state_ = true;
        return true;
      }
      case Field::ParentId: record_.parent_id = std::move(value); return true;
      case Field::AgentId: record_.agent_id = std::move(value); return true;
      case Field::Cwd: record_.cwd = std::move(value); return true;
      case Field::BootId: record_.boot_id = std::move(value); return true;
      case Field::Other:
      case Field::ParentStart:
      case Field::PidStart:
      case Field::PidNs: return true;
      case Field::ParentPid:
      case Field::ProjectHistory: return false;
    }
    return false;
  }

  bool start_object(std::size_t size) {
    if (depth_ >= json::MAX_NESTING) return false;
    if (history_) {
      if (!history_->start_object(size)) return false;
    } else if (depth_ == 1 && !skipped(field_)) {
      return false;
    }
    ++depth_;
    objects_.emplace_back();
    return true;
  }
  bool key(string_t& name) {
    if (objects_.empty() || !objects_.back().add(name)) return false;
    if (depth_ == 1) field_ = field_of(name);
    if (history_) return history_->key(name);
    return true;
  }
  bool end_object() {
    --depth_;
    objects_.pop_back();
    if (history_) return history_->end_object();
    return true;
  }
  bool start_array(std::size_t size) {
    if (depth_ == 0 || depth_ >= json::MAX_NESTING) return false;
    if (depth_ == 1 && !history_) {
      if (field_ == Field::ProjectHistory) {
        history_.emplace(history_document_, false);
      } else if (!skipped(field_)) {
        return false;
      }
    }
    ++depth_;
    if (history_) return history_->start_array(size);
    return true;
  }
  bool end_array() {
    --depth_;
    if (!history_) return true;
    if (!history_->end_array()) return false;
    if (depth_ == 1) {
      history_.reset();
      for (const auto& entry : history_document_) {
        auto read = project_entry_from_json(entry);
        if (!read) return false;
        record_.project_history.push_back(std::move(*read));
      }
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

  // The record, once the whole text has been read without a failed event.
  std::optional<InfoJson> take_record() {
    if (!required_seen_.all() || !has_pid_ || !has_state_) return std::nullopt;
    return std::move(record_);
  }

 private:
  // A value other than an unsigned number or a text, directly in the record:
  // only `null` for the optional fields listed, and any value for a key
  // `skipped` takes; within a nested value, anything.
  template <typename... Nullable>
  bool top_value(Nullable... nullable) {
    if (depth_ != 1) return depth_ > 1;
    if (skipped(field_)) return true;
    return ((field_ == nullable) || ...);
  }

  // Whether any value of the key is taken: a key the record does not
  // define, or a process mark, which is left out when it does not read (the
  // record then judged by its ids, as one without it).
  static bool skipped(Field f) {
    return f == Field::Other || f == Field::ParentStart || f == Field::PidStart ||
           f == Field::BootId || f == Field::PidNs;
  }

  bool take(std::string& to, string_t& value, size_t which) {
    to = std::move(value);
    required_seen_.set(which);
    return true;
  }

  InfoJson record_;
  std::bitset<4> required_seen_;  // vell_id, started, mode, session_id
  bool has_pid_ = false;
  bool has_state_ = false;
  int depth_ = 0;
  Field field_ = Field::Other;  // of the record's key last read
  std::vector<KeysSeen> objects_;
  Json history_document_;
  std::optional<DocumentBuilder> history_;
};

// The plainest texts, such as the tool writes its records, read here with
// the same events the parser would give: ASCII texts without escapes, whole
// numbers without a sign, the three literals, objects and lists not nested
// deep. Anything else (an escape, a byte outside printable ASCII, a sign, a
// fraction, a byte order mark, a syntax error) leaves the text unsure, and
// the parser reads it all again from the start: this scanner never decides
// what the parser would refuse, so the two readers cannot differ.
class PlainScan {
 public:
  enum Outcome { Read, Refused, Unsure };

  PlainScan(std::string_view text, InfoRecordEvents& events)
      : at_(text.data()), end_(text.data() + text.size()), events_(events) {}

  Outcome run() {
    skip_blanks();
    Outcome got = value(0);
    if (got != Read) return got;
    skip_blanks();
    return at_ == end_ ? Read : Unsure;
  }

 private:
  static constexpr int MAX_DEPTH = 32;
  static constexpr size_t MAX_DIGITS = 19;  // always within an unsigned 64-bit number

  static Outcome given(bool accepted) { return accepted ? Read : Refused; }

  void skip_blanks() {
    while (at_ != end_ && (*at_ == ' ' || *at_ == '\t' || *at_ == '\n' || *at_ == '\r')) {
      ++at_;
    }
  }

  bool next_is(char c) {
    skip_blanks();
    if (at_ == end_ || *at_ != c) return false;
    ++at_;
    return true;
  }

  Outcome value(int depth) {
    if (at_ == end_) return Unsure;
    switch (*at_) {
      case '{': return depth < MAX_DEPTH ? object(depth + 1) : Unsure;
      case '[': return depth < MAX_DEPTH ? list(depth + 1) : Unsure;
      case '"': {
        std::string text;
        if (!plain_text(text)) return Unsure;
        return given(events_.string(text));
      }
      case 't': return word("true") ? given(events_.boolean(true)) : Unsure;
      case 'f': return word("false") ? given(events_.boolean(false)) : Unsure;
      case 'n': return word("null") ? given(events_.null()) : Unsure;
      default: return number();
    }
  }

  Outcome object(int depth) {
    ++at_;
    if (!events_.start_object(static_cast<std::size_t>(-1))) return Refused;
    if (next_is('}')) return given(events_.end_object());
    for (;;) {
      skip_blanks();
      std::string name;
      if (at_ == end_ || *at_ != '"' || !plain_text(name)) return Unsure;
      if (!events_.key(name)) return Refused;
      if (!next_is(':')) return Unsure;
      skip_blanks();
      if (Outcome got = value(depth); got != Read) return got;
      if (next_is('}')) return given(events_.end_object());
      if (!next_is(',')) return Unsure;
    }
  }

  Outcome list(int depth) {
    ++at_;
    if (!events_.start_array(static_cast<std::size_t>(-1))) return Refused;
    if (next_is(']')) return given(events_.end_array());
    for (;;) {
      skip_blanks();
      if (Outcome got = value(depth); got != Read) return got;
      if (next_is(']')) return given(events_.end_array());
      if (!next_is(',')) return Unsure;
    }
  }

  // A text at `at_` (its opening quote) of printable ASCII but `\`.
  bool plain_text(std::string& out) {
    const char* start = ++at_;
    while (at_ != end_ && *at_ != '"') {
      auto c = static_cast<unsigned char>(*at_);
      if (c < 0x20 || c > 0x7e || c == '\\') return false;
      ++at_;
    }
    if (at_ == end_) return false;
    out.assign(start, at_);
    ++at_;
    return true;
  }

  bool word(std::string_view w) {
    if (static_cast<size_t>(end_ - at_) < w.size() || std::string_view(at_, w.size()) != w) {
      return false;
    }
    at_ += w.size();
    return true;
  }

  // A whole number without a sign, a fraction or an exponent.
  Outcome number() {
    const char* start = at_;
    while (at_ != end_ && *at_ >= '0' && *at_ <= '9') ++at_;
    std::string_view digits(start, static_cast<size_t>(at_ - start));
    if (digits.empty() || digits.size() > MAX_DIGITS || (digits[0] == '0' && digits.size() > 1)) {
      return Unsure;
    }
    if (at_ != end_ && (*at_ == '.' || *at_ == 'e' || *at_ == 'E')) return Unsure;
    auto n = common::text::parse_u64(digits);
    if (!n) return Unsure;
    return given(events_.number_unsigned(*n));
  }

  const char* at_;
  const char* end_;
  InfoRecordEvents& events_;
};

}  // namespace

std::optional<InfoJson> read_info_json(std::string_view text) {
  {
    InfoRecordEvents events;
    switch (PlainScan(text, events).run()) {
      case PlainScan::Read: return events.take_record();
      case PlainScan::Refused: return std::nullopt;
      case PlainScan::Unsure: break;
    }
  }
  InfoRecordEvents events;
  try {
    if (!Json::sax_parse(text.begin(), text.end(), &events)) return std::nullopt;
  } catch (const Json::exception&) {
    return std::nullopt;
  }
  return events.take_record();
}

}  // namespace common::types
