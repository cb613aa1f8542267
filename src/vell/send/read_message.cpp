// `read-message`: one spooled message printed whole, for a reader that was
// shown only its head; a long one in slices, each naming the command for
// the next, since the model sees no long output of a command whole.

#include <cstdint>
#include <string>

#include "common/console.h"
#include "common/slice.h"
#include "common/spool.h"
#include "common/vellary/home.h"
#include "vell/send.h"
#include "vell/send/command_input.h"

namespace vell::send {
namespace {

constexpr std::string_view PURGED =
    ": purged, as every message is a week after its delivery";

}  // namespace

int run_read_message(const ReadMessageOptions& o, Streams io) {
  // A spool opened onto a closed descriptor 1 would take the message's place.
  if (common::console::refuse_closed_descriptor("vell read-message")) return 1;
  std::optional<std::string> id = o.id;
  if (!check_ids({&id}, io.err)) return 1;
  std::string row = std::to_string(o.row);
  auto found = o.row > static_cast<uint64_t>(INT64_MAX)
                   ? common::spool::Result<std::optional<common::spool::SpoolRow>>(std::nullopt)
                   : common::spool::read_row(o.id, common::vellary::vellary_dir(),
                                             static_cast<int64_t>(o.row));
  if (!found) {
    print(io.err, {"READ_FAILED: ", o.id, " message ", row, ": ", found.error().message, "\n"});
    return 1;
  }
  if (!*found) {
    // A row the spool once held is gone only by a purge: say so, since the
    // block or line that named it promised it could be read whole.
    auto purged = o.row > static_cast<uint64_t>(INT64_MAX)
                      ? common::spool::Result<bool>(false)
                      : common::spool::row_purged(o.id, common::vellary::vellary_dir(),
                                                  static_cast<int64_t>(o.row));
    std::string_view why = purged && *purged ? PURGED : "";
    print(io.err, {"NO_MESSAGE: ", o.id, " has no message ", row, why, "\n"});
    return 1;
  }
  const std::string& body = (*found)->body;
  uint64_t from = o.from.value_or(0);
  if (from > 0 && from >= body.size()) {
    print(io.err, {"INVALID_ARG: --from ", std::to_string(from), " is past the end of ", o.id,
                   "'s message ", row, " (", std::to_string(body.size()), " bytes)\n"});
    return 1;
  }
  auto slice = common::slice::slice_at(body, static_cast<size_t>(from));
  // A failed write is the caller's OUTPUT_FAILED.
  print(io.out, {slice.text, "\n"});
  if (slice.more()) {
    std::string next = "\"$VELL\" read-message --from " + std::to_string(slice.end) + " -- '" +
                       o.id + "' " + row;
    print(io.out, {common::slice::read_on_line(slice, next), "\n"});
  }
  return 0;
}

}  // namespace vell::send
