#pragma once

// The control texts: deliveries that a poll or a psyche's wrapper acts on
// instead of passing them on to be read, each built and recognised here.
//   PULSE_TRIGGER (2026-05-13T07:42:25Z)
//       a wake-up: what a poll prints raw when its pulse interval passes
//       without a delivery, and `live pulse-wait` when its time is up.
//   <EVENT type="init_signoff" timestamp="T" ...>FINAL CONTEXT</EVENT>
//       the signoff envelope (built by live/signoff): the psyche's final
//       session, after which its wrapper ends.
//   <EVENT type="file_drop" kind="K" path="P" from="S"></EVENT>
//       a dropped file, announced by a poll (vell/poll) and consumed by the
//       wrapper (live/wrapper/file_drop).
// The envelopes are EVENT lines (common/event_line); only their types are
// named here.

#include <string>
#include <string_view>

namespace common::control_text {

inline constexpr std::string_view PULSE_TRIGGER = "PULSE_TRIGGER";

// "PULSE_TRIGGER (STAMP)", with `utc_stamp` as `time::now_iso_utc` gives it.
std::string pulse_trigger_line(std::string_view utc_stamp);

// Whether `text` begins with PULSE_TRIGGER, in that letter case and with
// nothing trimmed: a poll prints such a body raw, and the wrapper takes an
// output with such a line (trimmed) for a pulse.
bool is_pulse_trigger(std::string_view text);

inline constexpr std::string_view INIT_SIGNOFF_TYPE = "init_signoff";
inline constexpr std::string_view FILE_DROP_TYPE = "file_drop";

// Whether `message` holds the opening tag of a signoff envelope anywhere
// (`event_line::find_event_of_type`): exactly when it holds
// `<event type="init_signoff"` once lower-cased.
bool is_init_signoff_envelope(std::string_view message);

}  // namespace common::control_text
