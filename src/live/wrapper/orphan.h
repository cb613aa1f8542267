#pragma once

// The Self's end: a psyche whose Self has gone without a signoff ends too.

namespace live::wrapper {
class WrapperState;
}

namespace live::wrapper::orphan {

// True when the Self is confirmed gone and the loop must end. Until the
// orphan road (summary, grace period, signoff) is built it always answers
// false: the loop then ends by the psyche's own `ready` file.
bool check_orphan(WrapperState& state);

}  // namespace live::wrapper::orphan
