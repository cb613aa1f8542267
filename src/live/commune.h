#pragma once

// A commune: a context update from a Self to its own psyche, carried as one
// `EVENT` line without a sender,
//   <EVENT type="commune" timestamp="2026-05-13 21:53:23 PDT" machine="m"
//    project="p" [branch="b" head_sha="s" head_subject="t"]>BODY</EVENT>
// (on one line), with the body escaped so that it stays on that line. It is
// pushed to the psyche's perch, or spooled there while the psyche is not
// reachable; then the Self's commune cursor moves and the working
// directory's agent-id history marks the Self as active.

#include <expected>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "common/git.h"

namespace live::commune {

struct CommuneOutcome {
  std::string psyche_id;
  bool delivered = false;  // pushed live; false when it waits in the spool
};

// The envelope for `body` (raw: escaped here, every line break as "<br>", so
// that it stays one line). Pure.
std::string commune_envelope(std::string_view timestamp, const common::git::Stamp& stamp,
                             std::string_view body);

// Sends `body`, trimmed, to SELF-psyche. Errors: "INVALID_ID:" + id, "empty
// commune body", "NO_PERCH:..." when the psyche has no perch, and
// "COMMUNE_FAILED:..." when the update could be neither pushed nor spooled;
// on any error neither the cursor nor the history moves.
[[nodiscard]]
std::expected<CommuneOutcome, std::string> commune_result(std::string_view self_id,
                                                          std::string_view body);

// `live commune [SELF_ID]`: the body is all of `in`. Prints "Communed to
// ID-psyche (live)" or "(spooled)"; a failure is one line on standard error
// and status 1. An omitted id is the calling session's perch.
int run_commune(const std::optional<std::string>& self_id, std::FILE* in);

}  // namespace live::commune
