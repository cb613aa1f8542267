#pragma once

// What a spool holds, read for a case's checks through the drains the
// tool itself uses, or by plain SQL where nothing of the tool asks.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/spool.h"

namespace testing_support {

// The drain text of every pending row, oldest first (the deferred ones too
// unless `with_deferred` is false), taken as a poll takes them
// (`pass_leading`) and marked; a busy spool is waited out as the spool's
// one-step takes wait (`retry_while_busy`).
common::spool::Result<std::vector<std::string>> drain_texts(std::string_view id,
                                                            const std::filesystem::path& dir,
                                                            bool with_deferred = true);

// How many rows of the spool of `id` are pending (in hand ones too) and
// not deferred: none for a spool that does not exist, -1 for one that
// cannot be read. Creates nothing.
int64_t pending_not_deferred(std::string_view id, const std::filesystem::path& dir);

}  // namespace testing_support
