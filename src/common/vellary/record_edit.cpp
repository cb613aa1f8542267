#include "common/file.h"
#include "common/json.h"
#include "common/types.h"
#include "common/vellary.h"
#include "common/vellary/snapshot.h"

namespace common::vellary {

void edit_record(const std::filesystem::path& info_path,
                 const std::function<bool(json::Json& document)>& edit) {
  // The same lock as every other read-modify-write of the record (session id
  // patches, history appends), so neither update loses the other's fields.
  auto lock = file::FileLock::acquire(file::record_lock_path(info_path), file::RECORD_LOCK_WAIT);
  if (!lock) return;
  auto text = file::read_to_string(info_path);
  if (!text || !types::parse_info_json(*text)) return;
  auto doc = json::parse_strict(*text);
  if (!doc || !doc->is_object() || !edit(*doc)) return;
  std::string text_out = json::dump_compact(*doc);
  if (!file::atomic_write_string(info_path, text_out)) return;
  snapshot::record_written(info_path, text_out);
  snapshot::write_stamp_token();
}

}  // namespace common::vellary
