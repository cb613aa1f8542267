// The machine name, for stamps and the tracked history records.

#include "common/machine.h"

#include "common/env.h"
#include "common/process.h"
#include "common/text.h"
#include "common/utf8.h"

namespace common::machine {

std::string hostname() {
  if (auto name = env::get_non_empty("COMPUTERNAME")) return *name;
  auto cmd = process::command("hostname");
  cmd.err = process::Stream::Null;
  if (auto out = process::run(cmd); out && out->status.success()) {
    std::string name(text::trim_ascii_white_space(utf8::lossy(out->out)));
    if (!name.empty()) return name;
  }
  return "unknown";
}

}  // namespace common::machine
