#include <cstdio>
#include <filesystem>

#include "common/file.h"
#include "common/id_validate.h"
#include "common/json.h"
#include "common/time.h"
#include "vell/new_alarm.h"

namespace vell::new_alarm {
namespace {

int refuse(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  return 1;
}

// A store that exists but does not read as a JSON array. The poll treats it
// as empty; adding to it would replace whatever it still holds.
bool is_damaged(const std::filesystem::path& store) {
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::symlink_status(store, ec))) return false;
  auto text = common::file::read_to_string(store);
  if (!text) return true;
  auto doc = common::json::parse_lenient(*text);
  return !doc || !doc->is_array();
}

}  // namespace

int run_new_alarm(const NewAlarmOptions& options) {
  if (!common::id_validate::validate_id(options.self_id)) {
    return refuse(common::id_validate::invalid_id_line(options.self_id));
  }
  auto due = parse_time_spec(options.time_spec);
  if (!due) return refuse("NEW-ALARM-INVALID: " + due.error());
  if (!common::time::is_stampable(*due)) {
    return refuse("NEW-ALARM-INVALID: time spec '" + options.time_spec +
                  "' is outside the years 0001 to 9999");
  }
  auto body = resolve_body(options.message, options.message_file);
  if (!body) return refuse(body.error());
  // Only the words can have been rewritten by a Git for Windows shell; a
  // file or standard input reaches us as written.
  std::string words;
  for (size_t i = 0; i < options.message.size(); ++i) {
    if (i > 0) words += ' ';
    words += options.message[i];
  }
  if (*body == words && is_msys_mangled(words)) {
    return refuse("NEW-ALARM-INVALID: message looks like a path rewritten by the shell ('" +
                  words + "'); pass it with --message-file or on stdin");
  }
  auto store = store_path(options.self_id);
  if (is_damaged(store)) {
    return refuse("NEW-ALARM-INVALID: alarm store " + store.string() +
                  " is damaged; not replacing it (move it aside to start afresh)");
  }
  if (auto added = add_alarm(store, AlarmEntry{*due, *body}); !added) {
    return refuse("NEW-ALARM-INVALID: cannot update the alarm store: " + added.error().message());
  }
  std::printf("ALARM_SET: %s at %s (epoch %lld)\n", options.self_id.c_str(),
              common::time::format_local_offset(*due).c_str(), static_cast<long long>(*due));
  return 0;
}

}  // namespace vell::new_alarm
