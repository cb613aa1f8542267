/*
 * Turns the hand-over record into JSON text and back, and names the two files involved. Writing
 * goes through render and the atomic write; both reads go through parse, which refuses the whole
 * record when one key fails its check. load_and_delete takes the file away while
 * read_wrapper_state leaves it, so an outside reader must use the latter or the successor finds
 * nothing to carry on.
 */
#include "common/file.h"
#include "common/json.h"
#include "common/vellary/home.h"
#include "common/vellary/paths.h"
#include "live/wrapper_state.h"

namespace live::wrapper_state {
namespace fs = std::filesystem;
namespace file = common::file;
namespace json = common::json;
namespace vellary = common::vellary;

std::string render(const WrapperHandoffState& r) {
  json::Json doc = json::Json::object();
  doc["session_uuid"] = r.session_uuid;
  doc["gen"] = r.gen;
  doc["last_fresh_launch_epoch"] = r.last_fresh_launch_epoch;
  return json::dump_indented(doc);
}

// Keys are looked up by name, so their order and extra keys do not matter. The type tests come
// first because the conversions at the end rely on them.
std::optional<WrapperHandoffState> parse(std::string_view text) {
  auto doc = json::parse_strict(text);
  if (!doc || !doc->is_object()) return std::nullopt;
  const auto& o = *doc;
  auto uuid = o.find("session_uuid");
  auto gen = o.find("gen");
  auto epoch = o.find("last_fresh_launch_epoch");
  if (uuid == o.end() || !uuid->is_string()) return std::nullopt;
  if (gen == o.end() || !json::is_u32(*gen)) return std::nullopt;
  if (epoch == o.end() || !epoch->is_number_integer()) return std::nullopt;
  // A value beyond the signed range arrives as an unsigned number.
  if (epoch->is_number_unsigned() && epoch->get<uint64_t>() > uint64_t(INT64_MAX)) {
    // 9223372036854775807 is kept and 9223372036854775808 is refused, as it does not fit an
    // int64_t.
    return std::nullopt;
  }
  return WrapperHandoffState{uuid->get<std::string>(), gen->get<uint32_t>(),
                             epoch->get<int64_t>()};
}

fs::path wrapper_state_path(std::string_view perch_id) {
  return vellary::perch_dir(perch_id) / "wrapper-state.json";
}

std::expected<void, std::error_code> write_atomic(const fs::path& path,
                                                  const WrapperHandoffState& record) {
  // The store's atomic write: a temporary of its own per write, so that a
  // predecessor and its successor publishing at once never share one.
  return file::atomic_write_string(path, render(record));
}

std::optional<WrapperHandoffState> load_and_delete(const fs::path& path) {
  auto text = file::read_to_string(path);
  if (!text) return std::nullopt;
  std::error_code ec;
  // Removed before parsing, so that a broken text goes too.
  fs::remove(path, ec);
  return parse(*text);
}

std::optional<WrapperHandoffState> read_wrapper_state(std::string_view perch_id) {
  auto text = file::read_to_string(wrapper_state_path(perch_id));
  if (!text) return std::nullopt;
  return parse(*text);
}

std::expected<void, std::error_code> write_wrapper_state(std::string_view perch_id,
                                                         const WrapperHandoffState& record) {
  fs::path path = wrapper_state_path(perch_id);
  (void)file::create_private_dirs(path.parent_path());
  // A folder that could not be created shows up as the error of this write.
  return write_atomic(path, record);
}

fs::path psyche_wrapper_pid_file(std::string_view self_id) {
  return vellary::status_dir() / (".psyche-wrapper-" + std::string(self_id) + ".pid");
}

}  // namespace live::wrapper_state
