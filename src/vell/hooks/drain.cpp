#include "common/id_validate.h"
#include "common/spool.h"
#include "common/vellary/home.h"
#include "vell/hooks.h"

namespace vell::hooks {

namespace id_validate = common::id_validate;
namespace spool = common::spool;
namespace vellary = common::vellary;

namespace {

// The shortest line a message can take: no sender, no body, a four-letter
// priority. One row more than this many fill the cap however short they
// are, so the rows after them could not be shown, not even the banner's
// choice; nor could more of one body than the cap.
constexpr size_t SHORTEST_LINE =
    std::string_view("<vell_message from=\"\" priority=\"high\"></vell_message>\n").size();
constexpr spool::ReadWindow BLOCK_WINDOW{MESSAGE_BLOCK_CAP / SHORTEST_LINE + 1,
                                         MESSAGE_BLOCK_CAP + 1};

// How long a hook that has written its block waits for SQLite's write lock
// to mark its rows: longer than its take may. A block not marked then stays
// named in the hook's drain slot, and the next drainer marks it.
constexpr std::chrono::milliseconds MARK_LOCK_WAIT{500};

}  // namespace

// Only the messages the block shows whole are taken from the spool; the rest
// stay pending for the next hook or poll, so the block's notice is true.
// Those it takes are in hand until the block is written, and marked only
// then: a hook ended at any step (Claude Code's timeout, an interrupt, a
// closed session) leaves them to the next drainer.
//
// The `.has-messages` marker keeps a hook with nothing to do from opening
// SQLite at all. It is claimed (removed) before the select, so a row spooled
// from then on sets it again; whoever claims it drains, and a concurrent hook
// that finds it gone leaves the spool to that drainer. Rows left in hand by
// a drainer that is gone are looked for without it too, from the drain
// slots' lock files: an older version's hook takes the marker and never sets it
// again.
//
// A hook runs on every prompt and tool call, so it never waits on another
// drainer: rows another holds in hand are left to it, and a write lock held
// longer than a sender's insert leaves every row to the next hook or poll
// (the marker is set again).
std::optional<HookBlock> drain_hook_block(std::string_view perch_id) {
  if (!id_validate::validate_id(perch_id)) return std::nullopt;
  auto dir = vellary::vellary_dir();
  if (!spool::claim_has_messages(perch_id, dir) && !spool::left_in_hand(perch_id, dir)) {
    return std::nullopt;
  }
  std::optional<std::string> text;
  bool rows_stay = false;
  auto held = spool::hold_leading(
      perch_id, dir, BLOCK_WINDOW, [&](const std::vector<spool::SpoolRow>& rows) -> size_t {
        if (rows.empty()) return 0;
        std::vector<Message> messages;
        for (const auto& row : rows) messages.push_back({row.from_id, row.body});
        auto block = build_vell_messages(messages);
        if (block.whole_messages == 0) {
          // Never shown whole, it would head every block: shown cut, once.
          text = build_cut_message_block(messages.front(),
                                         read_whole_line(perch_id, rows.front().id),
                                         rows.size() > 1);
          rows_stay = rows.size() > 1;
          return 1;
        }
        text = std::move(block.text);
        rows_stay = block.whole_messages < rows.size();
        return block.whole_messages;
      },
      spool::BRIEF_LOCK_WAIT);
  // Every drain slot held, or the write lock: the next hook looks again.
  if (!held || !*held || rows_stay) spool::touch_has_messages(perch_id, dir);
  if (!held || !*held || !text || (*held)->rows().empty()) return std::nullopt;
  HookBlock block{std::move(*text), (*held)->ids(),
                  std::make_shared<spool::Held>(std::move(**held))};
  return block;
}

void mark_hook_block(const HookBlock& block) {
  // Left in hand, named as printed, when this fails: marked by the next drainer.
  if (block.held) (void)block.held->mark(MARK_LOCK_WAIT);
}

void put_back_hook_block(std::string_view perch_id, const HookBlock& block) {
  if (!id_validate::validate_id(perch_id)) return;
  if (block.held) (void)block.held->give_back();
  spool::touch_has_messages(perch_id, vellary::vellary_dir());
}

}  // namespace vell::hooks
