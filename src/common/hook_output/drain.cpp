// The hooks' drain takes the pending rows and marks only those the block
// shows whole. The spool's own drains mark everything they select, and a
// peek followed by a separate mark would let a concurrent poll take the same
// rows in between, so the select and the mark share one IMMEDIATE
// transaction here.

#include "common/hook_output.h"
#include "common/id_validate.h"
#include "common/spool.h"
#include "common/vellary.h"

namespace common::hook_output {
namespace {

using sqlite::Result;

struct Pending {
  int64_t id = 0;
  Message message;
};

Result<std::vector<Pending>> select_pending(sqlite::Db& db) {
  auto st = db.prepare("SELECT id, from_id, body FROM messages WHERE delivered = 0 ORDER BY id ASC");
  if (!st) return std::unexpected(st.error());
  std::vector<Pending> rows;
  for (;;) {
    auto more = st->step();
    if (!more) return std::unexpected(more.error());
    if (!*more) return rows;
    rows.push_back({st->column_int(0), {st->column_text(1), st->column_text(2)}});
  }
}

Result<std::optional<std::string>> take_block(std::string_view perch_id) {
  auto db = spool::open_spool(perch_id, vellary::vellary_dir());
  if (!db) return std::unexpected(db.error());
  if (auto r = spool::purge_expired(*db, spool::spool_now_secs()); !r) {
    return std::unexpected(r.error());
  }
  auto tx = sqlite::Transaction::immediate(*db);
  if (!tx) return std::unexpected(tx.error());
  auto rows = select_pending(*db);
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return std::optional<std::string>{};
  std::vector<Message> messages;
  for (const auto& row : *rows) messages.push_back(row.message);
  auto block = build_vell_messages(messages);
  auto mark = db->prepare("UPDATE messages SET delivered = 1 WHERE id = ?1");
  if (!mark) return std::unexpected(mark.error());
  for (size_t i = 0; i < block.whole_messages; ++i) {
    if (auto r = mark->bind(1, (*rows)[i].id); !r) return std::unexpected(r.error());
    if (auto r = mark->run(); !r) return std::unexpected(r.error());
    if (auto r = mark->reset(); !r) return std::unexpected(r.error());
  }
  if (auto r = tx->commit(); !r) return std::unexpected(r.error());
  return std::optional<std::string>(std::move(block.text));
}

}  // namespace

std::optional<std::string> drain_hook_block(std::string_view perch_id) {
  if (!id_validate::validate_id(perch_id)) return std::nullopt;
  auto block = take_block(perch_id);
  if (!block) return std::nullopt;
  return *block;
}

}  // namespace common::hook_output
