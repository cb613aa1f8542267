/*
 * Reads, checks and writes JSON through nlohmann; where parsing or strict writing throws, the
 * exception is caught here and becomes an error string or false. Both parsers share one
 * callback-driven reader and differ only in tracking repeated keys. The number check is a separate
 * SAX pass that builds no document, and the field readers work on a value already parsed.
 */
#include "common/json.h"

#include <set>
#include <string>
#include <vector>

namespace common::json {

namespace {

std::string too_deep_message() {
  return "nesting deeper than " + std::to_string(MAX_NESTING) + " levels";
}

std::expected<Json, std::string> parse_checked(std::string_view text, bool unique_keys) {
  // Holds the names seen in each object still open, innermost last, so a name is compared only
  // within its own object: {"a":{"a":1}} passes, {"a":1,"a":2} is refused. Stays empty in lenient
  // parsing.
  std::vector<std::set<std::string>> open_objects;
  std::string duplicate;
  bool too_deep = false;
  // `depth` counts the containers already open; one past the bound is
  // dropped (its contents are still scanned, without recursion) and the
  // whole text refused.
  auto callback = [&](int depth, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
      case Json::parse_event_t::array_start:
        // The outermost container arrives with depth 0, so 64 levels are taken and the 65th,
        // arriving with depth 64, is dropped.
        if (depth >= MAX_NESTING) {
          too_deep = true;
          return false;
        }
        if (unique_keys && event == Json::parse_event_t::object_start) {
          open_objects.emplace_back();
        }
        break;
      case Json::parse_event_t::object_end:
        // Once a container was dropped, names are no longer tracked, since the text is refused
        // whatever follows.
        if (unique_keys && !too_deep && !open_objects.empty()) open_objects.pop_back();
        break;
      case Json::parse_event_t::key:
        if (unique_keys && !too_deep && !open_objects.empty() && parsed.is_string() &&
            !open_objects.back().insert(parsed.get_ref<const std::string&>()).second &&
            duplicate.empty()) {
          duplicate = parsed.get<std::string>();
        }
        break;
      default:
        break;
    }
    return true;
  };
  try {
    Json value = Json::parse(text.begin(), text.end(), callback, /*allow_exceptions=*/true,
                             /*ignore_comments=*/false);
    if (too_deep) return std::unexpected(too_deep_message());
    if (!duplicate.empty()) return std::unexpected("duplicate field `" + duplicate + "`");
    return value;
  } catch (const Json::exception& e) {
    // A text may be too deep and also malformed further on; the nesting is then the error
    // reported.
    if (too_deep) return std::unexpected(too_deep_message());
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace

std::expected<Json, std::string> parse_strict(std::string_view text) {
  return parse_checked(text, /*unique_keys=*/true);
}

std::expected<Json, std::string> parse_lenient(std::string_view text) {
  return parse_checked(text, /*unique_keys=*/false);
}

namespace {

// Looks at each number as written; everything else is passed over.
class NumberTextCheck : public nlohmann::json_sax<Json> {
 public:
  bool kept = true;
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t value, const string_t& text) override {
    // Writes the parsed double back and compares: 2.5 returns as 2.5 and passes, 2.50 does not.
    // One mismatch is final, as later numbers cannot set `kept` again. Whole numbers that fit 64
    // bits go to the integer callbacks and are not compared.
    kept = kept && Json(value).dump() == text;
    return true;
  }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    kept = false;
    return false;
  }
};

}  // namespace

bool numbers_keep_their_text(std::string_view text) {
  NumberTextCheck check;
  try {
    if (!Json::sax_parse(text.begin(), text.end(), &check)) return false;
  } catch (const Json::exception&) {
    return false;
  }
  return check.kept;
}

std::string dump_compact(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string dump_indented(const Json& value) {
  return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

std::expected<std::string, std::string> dump_indented_exact(const Json& value) {
  // The writer says what it cannot write only by raising it.
  try {
    return value.dump(2, ' ', false, Json::error_handler_t::strict);
  } catch (const Json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

bool is_u32(const Json& v) {
  // The parser stores a whole number without a minus sign as unsigned, so 7 passes while -1 and
  // 7.0 fail on type; 4294967296 fails on range.
  return v.is_number_unsigned() && v.get<uint64_t>() <= 0xFFFFFFFFull;
}

std::expected<std::string, std::string> required_string(const Json& obj, const char* key) {
  auto it = obj.find(key);
  // `find` also gives end() for a value that is not an object, which thus reads as a missing
  // field. A null is present but no string, so it fails below, unlike in the optional readers.
  if (it == obj.end()) return std::unexpected(std::string("missing field `") + key + "`");
  if (!it->is_string()) {
    return std::unexpected(std::string("invalid type for `") + key + "`, expected a string");
  }
  return it->get<std::string>();
}

std::expected<std::optional<std::string>, std::string> optional_string(const Json& obj,
                                                                       const char* key) {
  auto it = obj.find(key);
  // An empty optional means absent or null; a value of another type is still an error.
  if (it == obj.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string()) {
    return std::unexpected(std::string("invalid type for `") + key + "`, expected a string");
  }
  return std::optional<std::string>{it->get<std::string>()};
}

std::expected<std::optional<uint32_t>, std::string> optional_u32(const Json& obj,
                                                                 const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::optional<uint32_t>{};
  if (!is_u32(*it)) {
    return std::unexpected(std::string("invalid value for `") + key + "`, expected u32");
  }
  // `is_u32` has bounded the value, so the cast loses nothing.
  return std::optional<uint32_t>{static_cast<uint32_t>(it->get<uint64_t>())};
}

}  // namespace common::json
