#include "live/wrapper/orphan.h"

#include "live/wrapper.h"

namespace live::wrapper::orphan {

bool check_orphan(WrapperState& state) {
  (void)state;
  return false;
}

}  // namespace live::wrapper::orphan
