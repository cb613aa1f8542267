// `read-message`: one spooled message printed whole, for a reader that was
// shown only its head.

#include <cstdint>
#include <string>

#include "common/id_validate.h"
#include "common/spool.h"
#include "common/vellary.h"
#include "vell/send.h"
#include "vell/send/command_input.h"

namespace vell::send {

int run_read_message(const ReadMessageOptions& o, Streams io) {
  std::optional<std::string> id = o.id;
  if (!check_ids({&id}, io.err)) return 1;
  std::string row = std::to_string(o.row);
  auto found = o.row > static_cast<uint64_t>(INT64_MAX)
                   ? common::sqlite::Result<std::optional<common::spool::SpoolRow>>(std::nullopt)
                   : common::spool::read_row(o.id, common::vellary::vellary_dir(),
                                             static_cast<int64_t>(o.row));
  if (!found) {
    print(io.err, {"READ_FAILED: ", o.id, " message ", row, ": ", found.error().message, "\n"});
    return 1;
  }
  if (!*found) {
    print(io.err, {"NO_MESSAGE: ", o.id, " has no message ", row, "\n"});
    return 1;
  }
  print(io.out, {(*found)->body, "\n"});  // a failed write is the caller's OUTPUT_FAILED
  return 0;
}

}  // namespace vell::send
