#include <limits>

#include "common/file.h"
#include "common/json.h"
#include "common/try.h"
#include "common/vellary/home.h"
#include "vell/new_alarm.h"

namespace vell::new_alarm {
namespace fs = std::filesystem;
namespace {

std::optional<AlarmEntry> entry_from_json(const common::json::Json& v) {
  if (!v.is_object()) return std::nullopt;
  auto epoch = v.find("epoch");
  auto message = v.find("message");
  if (epoch == v.end() || message == v.end() || !message->is_string()) return std::nullopt;
  if (epoch->is_number_unsigned()) {
    auto u = epoch->get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return AlarmEntry{static_cast<int64_t>(u), message->get<std::string>()};
  }
  if (!epoch->is_number_integer()) return std::nullopt;
  return AlarmEntry{epoch->get<int64_t>(), message->get<std::string>()};
}

}  // namespace

fs::path store_path(std::string_view perch_id) {
  return common::vellary::pulse_dir() / (std::string(perch_id) + ".json");
}

Loaded load_with_mtime(const fs::path& store) {
  Loaded out;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(store, ec))) return out;
  auto mtime = fs::last_write_time(store, ec);
  if (!ec) out.mtime = mtime;
  auto text = common::file::read_to_string(store);
  if (!text) return out;
  auto doc = common::json::parse_lenient(*text);
  if (!doc || !doc->is_array()) return out;
  for (const auto& v : *doc) {
    if (auto e = entry_from_json(v)) out.entries.push_back(std::move(*e));
  }
  return out;
}

std::string render_store(const std::vector<AlarmEntry>& entries) {
  if (entries.empty()) return "[]";
  auto array = common::json::Json::array();
  for (const auto& e : entries) {
    common::json::Json obj = common::json::Json::object();
    obj["epoch"] = e.epoch;
    obj["message"] = e.message;
    array.push_back(std::move(obj));
  }
  return common::json::dump_indented(array);
}

std::expected<void, std::error_code> write_back(const fs::path& store,
                                                const std::vector<AlarmEntry>& entries) {
  return common::file::atomic_write_string(store, render_store(entries));
}

std::expected<void, std::error_code> add_alarm(const fs::path& store, AlarmEntry entry) {
  TRY_ASSIGN(auto lock, lock_store(store));
  auto loaded = load_with_mtime(store);
  loaded.entries.push_back(std::move(entry));
  return write_back(store, loaded.entries);
}

std::expected<common::file::FileLock, std::error_code> lock_store(const fs::path& store) {
  return common::file::FileLock::acquire(common::file::record_lock_path(store),
                                         common::file::RECORD_LOCK_WAIT);
}

}  // namespace vell::new_alarm
