#pragma once

#include <string>

namespace common::machine {

// The machine name: COMPUTERNAME when set and not empty (unchanged), else
// the trimmed output of `hostname` (untimed), else "unknown". Never empty.
std::string hostname();

}  // namespace common::machine
