// The session-start run as a table of steps, each on its own: a step that
// fails gives its failure back, and the run reports it and goes on.

#include <algorithm>
#include <cstdio>
#include <exception>

#include "common/console.h"
#include "common/hook_io.h"
#include "common/trace.h"
#include "common/vellary/listing_snapshot.h"
#include "live/context.h"
#include "live/pick_spec.h"
#include "live/resume.h"
#include "live/session_start.h"
#include "vell/hooks.h"
#include "vell/perches.h"
#include "vell/primer.h"

namespace live::session_start {
namespace {

namespace hook_io = common::hook_io;

// What the steps hand on to the ones after them.
struct Run {
  InputObject input;
  // This session's perch, looked for once and handed to every step that
  // asks; nothing when the store cannot be listed, and those steps are left
  // out.
  std::optional<SessionPerch> perch;
  std::optional<PriorSession> prior;
  // Re-oriented: nothing follows.
  bool ended = false;
  // The picker's block and session resume's blocks share the one hook
  // output line: a second line would turn all of it into plain text.
  // All of it keeps to the one context's size, which the model is shown
  // whole only up to: each part takes of the room the ones before it leave.
  std::string context;

  void add(std::string_view part) {
    if (part.empty()) return;
    if (!context.empty()) context += '\n';
    context += part;
  }
  size_t room() const {
    size_t used = context.empty() ? 0 : context.size() + 1;
    return resume::ROOM - std::min(resume::ROOM, used);
  }
};

StepOutcome env_vars(Run&) { return write_env_vars(); }

StepOutcome hook_input(Run& run) {
  auto text = hook_io::read_hook_input();
  if (!text) return std::unexpected(text.error());
  run.input = hook_io::parse_input_object(*text);
  if (!run.input && !text->empty()) return std::unexpected(std::string("not a JSON object"));
  return {};
}

StepOutcome session_id(Run& run) { return write_session_id(run.input); }

StepOutcome session_perch(Run& run) {
  run.perch = vell::perches::find_session_perch();
  return {};
}

StepOutcome prior_session(Run& run) {
  if (run.perch) run.prior = snapshot_prior_session_id(run.input, *run.perch);
  return {};
}

StepOutcome record_session_id(Run& run) {
  if (run.perch) refresh_info_json_session_id(run.input, *run.perch);
  return {};
}

StepOutcome trampoline(Run&) { return version_trampoline(); }

// Tells its own failures, in the lines the user reads.
StepOutcome settings(Run&) {
  sync_settings_json();
  return {};
}

StepOutcome reorientation(Run& run) {
  if (!run.perch) return {};
  auto done = inject_reorientation_if_needed(run.input, run.prior, *run.perch);
  run.ended = !done || *done;
  if (!done) return std::unexpected(done.error());
  return {};
}

// The primer comes first, once per machine, on a fresh start of a plain
// session (the picker's gates but the active-perch one).
StepOutcome primer_and_picker(Run& run) {
  auto env = AutoPickEnvSnapshot::capture();
  auto src = parse_auto_pick_source_input(run.input);
  auto primer = vell::primer::take_primer(should_emit_auto_pick(env, src, false));
  if (primer && primer->size() <= run.room()) run.add(*primer);
  if (!run.perch || !should_emit_auto_pick(env, src, run.perch->id.has_value())) return {};
  size_t frame = auto_pick_block("").size();
  std::string spec = run.room() > frame ? pick_spec::spec_text_within(run.room() - frame) : "";
  if (!spec.empty()) run.add(auto_pick_block(spec));
  return {};
}

StepOutcome ended_agent(Run& run) {
  if (!run.perch) return {};
  if (auto ended = vell::hooks::ended_agent_of(run.input, run.perch->id.has_value())) {
    auto block = vell::hooks::ended_agent_block(*ended);
    if (block.size() <= run.room()) run.add(block);
  }
  return {};
}

StepOutcome active_perches(Run& run) {
  if (!run.perch) return {};
  std::string blocks =
      resume::active_perch_context(*run.perch, live::context::download_payload_for_injection,
                                   live::context::keep_download, run.room());
  if (blocks.ends_with('\n')) blocks.pop_back();
  run.add(blocks);
  return {};
}

StepOutcome output_line(Run& run) {
  if (run.context.empty()) return {};
  auto printed = hook_io::print_hook_output("SessionStart", run.context);
  if (!printed) {
    return std::unexpected("cannot be written: " + printed.error().message());
  }
  return {};
}

struct Step {
  std::string_view name;
  StepOutcome (*run)(Run&);
};

// In this order: the snapshot of the prior session follows the new id's
// line and precedes the record's refresh; re-orientation ends the run;
// session resume's blocks come last.
constexpr Step STEPS[] = {
    {"VELL and LIVE lines", env_vars},
    {"hook input", hook_input},
    {"VELL_SESSION_ID line", session_id},
    {"session's perch", session_perch},
    {"prior session", prior_session},
    {"record's session id", record_session_id},
    {"version trampoline", trampoline},
    {"settings sync", settings},
    {"re-orientation", reorientation},
    {"primer and picker", primer_and_picker},
    {"ended agent", ended_agent},
    {"active perches", active_perches},
    {"output line", output_line},
};

// The one place where a failure the code below raises rather than returns
// (an unusable store, `common::FatalError`) becomes the step's value, so
// that the session still gets the steps after it.
StepOutcome run_step(const Step& step, Run& run) {
  try {
    return step.run(run);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  } catch (...) {
    return std::unexpected(std::string("an unknown failure"));
  }
}

void report(std::string_view step, const std::string& why) {
  if (!common::trace::enabled()) return;
  std::fprintf(stderr, "[vell] session start: %.*s: %s\n", static_cast<int>(step.size()),
               step.data(), common::console::one_line(why).c_str());
}

}  // namespace

int run() {
  // Nothing could be shown, and the first file opened would take the closed
  // number: the primer or a kept download would count as shown. As the
  // other hooks, it leaves everything for the next start.
  if (common::console::closed_standard_descriptor()) return 0;
  // The steps ask the store the same questions (the Self's perch, who is
  // online): it is listed and each record read once for all of them.
  common::vellary::ListingSnapshot listing;
  Run state;
  for (const auto& step : STEPS) {
    if (state.ended) break;
    if (auto done = run_step(step, state); !done) report(step.name, done.error());
  }
  return 0;
}

}  // namespace live::session_start
