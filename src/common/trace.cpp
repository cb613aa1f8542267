/*
 * Looks ZEK_TRACE up on each call and keeps no answer here.
 */
#include "common/trace.h"

#include "common/env.h"

namespace common::trace {

bool enabled() {
  auto v = env::get("ZEK_TRACE");
  return v && !v->empty() && *v != "0";
}

}  // namespace common::trace
