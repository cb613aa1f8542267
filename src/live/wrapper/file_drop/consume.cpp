// Consuming one dropped file: read it, wrap it in the envelope of its kind,
// run the psyche on it, and delete it only when that run ended with status 0
// and the file still holds what was read. A signoff whose file was read ends
// the wrapper whatever its run gave: the final session has run.

#include "common/git.h"
#include "common/time.h"
#include "live/signoff.h"
#include "live/wrapper.h"
#include "live/wrapper/file_drop.h"

namespace live::wrapper {

FileDropOutcome WrapperState::process_file_drop(const std::string& kind, const std::string& path) {
  std::string what = "kind=" + kind + " path=" + file_drop::shown_path(path);
  if (kind != "commune" && kind != "signoff") {
    log_.line("[FILE-DROP] unexpected " + what + "; retaining");
    return FileDropOutcome::Continue;
  }
  auto drop = file_drop::open_drop(self_id_, kind, path);
  if (!drop) {
    using Kind = file_drop::DropFailure::Kind;
    const auto& failure = drop.error();
    if (failure.kind == Kind::Gone) {
      log_.line("[FILE-DROP] dropped " + what + " (file gone)");
    } else if (failure.kind == Kind::Refused) {
      // Left where it is; a file announced again is not named again.
      if (refused_drops_.insert(kind + " " + path).second) {
        log_.line("[FILE-DROP] refused " + what + " (" + failure.reason + "); kept");
      }
    } else {
      log_.line("[FILE-DROP] read failed " + what + " err=" + failure.reason + "; retaining");
    }
    return FileDropOutcome::Continue;
  }

  std::string timestamp = common::time::format_timestamp();
  common::git::Stamp stamp = common::git::stamp();
  int code = -1;
  if (kind == "commune") {
    std::string envelope = file_drop::compose_commune_payload(timestamp, stamp, drop->text);
    code = psyche_.resume_session_with_exit(envelope).code;
  } else {
    code = psyche_.final_session(
        live::signoff::compose_init_signoff_payload(self_id_, timestamp, stamp, drop->text));
  }

  if (code != 0) {
    log_.line("[FILE-DROP] retained " + what + " exit=" + std::to_string(code) +
              " (will retry on next consume)");
    if (kind == "commune") psyche_.tell_self_run_failed("commune");
  } else {
    std::string err;
    switch (file_drop::remove_if_unchanged(*drop, err)) {
      case file_drop::RemoveResult::Removed:
        log_.line("[FILE-DROP] consumed " + what + " (deleted)");
        break;
      case file_drop::RemoveResult::Gone:
        log_.line("[FILE-DROP] consumed " + what + " (already gone)");
        break;
      case file_drop::RemoveResult::Changed:
        log_.line("[FILE-DROP] consumed " + what + " but the file changed since it was read; kept");
        break;
      case file_drop::RemoveResult::Failed:
        log_.line("[FILE-DROP] consumed " + what + " delete-failed err=" + err);
        break;
    }
  }
  return kind == "signoff" ? FileDropOutcome::BreakLoop : FileDropOutcome::Continue;
}

}  // namespace live::wrapper
