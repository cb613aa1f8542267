#include <cstdio>

#include "common/console.h"
#include "common/delivery.h"
#include "common/escape.h"
#include "common/event_line.h"
#include "common/utf8.h"
#include "common/agent_ids.h"
#include "common/id_validate.h"
#include "common/time.h"
#include "common/vellary/home.h"
#include "common/vellary/names.h"
#include "common/vellary/paths.h"
#include "live/commune.h"
#include "vell/perches.h"

namespace live::commune {
namespace {

namespace delivery = common::delivery;
using delivery::Delivery;
using delivery::Route;

}  // namespace

std::string commune_envelope(std::string_view timestamp, const common::git::Stamp& stamp,
                             std::string_view body) {
  namespace event_line = common::event_line;
  return event_line::build("commune",
                           event_line::raw_attr("timestamp", timestamp) +
                               common::git::event_attrs(stamp),
                           common::escape::event_body_escape_all_breaks(body));
}

std::expected<CommuneOutcome, std::string> commune_result(std::string_view self_id,
                                                          std::string_view body) {
  // The id names folders and the psyche's perch: it is checked before any
  // path is built from it.
  if (!common::id_validate::validate_id(self_id)) {
    return std::unexpected("INVALID_ID:" + std::string(self_id));
  }
  std::string_view trimmed = common::utf8::trim_unicode_white_space(body);
  if (trimmed.empty()) return std::unexpected(std::string("empty commune body"));
  std::string psyche_id = common::vellary::psyche_id_of(self_id);
  std::string envelope =
      commune_envelope(common::time::format_timestamp(), common::git::stamp(), trimmed);

  // A store that cannot be made ends the command here, before the psyche's
  // perch is asked about (where it would read as no perch).
  (void)common::vellary::vellary_dir();
  Delivery sent;
  if (delivery::is_perch_reachable(psyche_id)) {
    sent = delivery::deliver_message(psyche_id, "", envelope);
  } else if (delivery::perch_exists(psyche_id)) {
    sent = delivery::deliver_to_spool(psyche_id, "", envelope);
  } else {
    return std::unexpected("NO_PERCH:" + psyche_id + " has no perch (start a live session first)");
  }
  // An update that reached neither the listener nor the spool is gone: the
  // Self must hear it, and the cursor must not claim it was communed.
  if (sent.route == Route::Lost) {
    return std::unexpected("COMMUNE_FAILED:" + psyche_id + ": " + sent.error);
  }
  common::vellary::write_last_commune_epoch_now(self_id);
  common::agent_ids::bump_project_local(self_id, common::agent_ids::BumpSource::Commune);
  return CommuneOutcome{psyche_id, sent.route == Route::Live};
}

int run_commune(const std::optional<std::string>& self_id, std::FILE* in) {
  std::optional<std::string> id = self_id ? self_id : vell::perches::current_perch_id();
  if (!id) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(vell::perches::NO_PERCH_LINE.size()),
                 vell::perches::NO_PERCH_LINE.data());
    return 1;
  }
  auto body = delivery::read_message_input(in, "commune");
  if (!body) {
    std::fprintf(stderr, "%s\n", body.error().c_str());
    return 1;
  }
  auto outcome = commune_result(*id, *body);
  if (!outcome) {
    std::fprintf(stderr, "%s\n", common::console::one_line(outcome.error()).c_str());
    return 1;
  }
  std::printf("Communed to %s (%s)\n", outcome->psyche_id.c_str(),
              outcome->delivered ? "live" : "spooled");
  return 0;
}

}  // namespace live::commune
