#include "support/spool_reads.h"

#include "common/sqlite.h"

namespace testing_support {

namespace spool = common::spool;

spool::Result<std::vector<std::string>> drain_texts(std::string_view id,
                                                    const std::filesystem::path& dir,
                                                    bool with_deferred) {
  std::vector<std::string> texts;
  auto passed = spool::retry_while_busy([&] {
    texts.clear();
    return spool::pass_leading(id, dir, with_deferred, nullptr,
                               [&](std::span<const spool::SpoolRow> rows) {
                                 for (const auto& row : rows) {
                                   texts.push_back(spool::drain_text(row.from_id, row.body));
                                 }
                                 return true;
                               });
  });
  if (!passed) return std::unexpected(std::move(passed.error()));
  if (passed->unmarked) return std::unexpected(passed->unmarked->error());
  return texts;
}

int64_t pending_not_deferred(std::string_view id, const std::filesystem::path& dir) {
  auto file = dir / std::string(id) / spool::SPOOL_FILE;
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) return 0;
  auto db = common::sqlite::Db::open_read_only(file);
  if (!db) return -1;
  auto st = db->prepare(
      "SELECT COUNT(*) FROM messages WHERE (delivered = 0 OR delivered >= 2) AND deferred = 0");
  if (!st) return -1;
  auto row = st->step();
  return row && *row ? st->column_int(0) : -1;
}

}  // namespace testing_support
