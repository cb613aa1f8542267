// Writes N perch folders straight into the store of ZEK_HOME: an
// `info.json` and a `ready` marker each, as a running poll would leave them,
// with every tenth perch a psyche nested under its agent. Used by the
// `vell list` scale benchmark.
//
//   vell_populate N
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/file.h"
#include "common/types.h"
#include "common/vellary/paths.h"

int main(int argc, char** argv) {
  if (argc != 2 || std::atoi(argv[1]) < 0) {
    std::fprintf(stderr, "usage: %s N\n", argv[0]);
    return 2;
  }
  int n = std::atoi(argv[1]);
  namespace types = common::types;
  namespace vellary = common::vellary;
  namespace file = common::file;
  // The caller (the bench script) outlives the listing, so the perches count
  // as online and `vell list` prints every one of them. It is also each
  // perch's session: another process than a benched command's parent, so a
  // session start there meets a store of other sessions' perches.
  auto pid = static_cast<uint32_t>(::getppid());
  for (int i = 0; i < n; ++i) {
    bool psyche = i % 10 == 9;
    std::string agent = "agent" + std::to_string(psyche ? i - 1 : i);
    std::string id = psyche ? agent + "-psyche" : agent;
    auto dir = psyche ? vellary::nested_perch_dir(agent, id) : vellary::perch_dir(id);
    if (auto ec = file::create_private_dirs(dir)) {
      std::fprintf(stderr, "populate: %s: %s\n", dir.c_str(), ec.message().c_str());
      return 1;
    }
    auto info = types::InfoJson::make(id, "listen", pid, "bench-session",
                                      psyche ? types::PerchState::Psyche
                                             : types::PerchState::Live,
                                      pid, std::string("/work/project"));
    auto written = file::atomic_write_string(vellary::info_file_at(dir), types::to_text(info));
    auto ready = file::atomic_write_string(vellary::ready_file_at(dir), "");
    if (!written || !ready) {
      std::fprintf(stderr, "populate: cannot write perch %s\n", id.c_str());
      return 1;
    }
  }
  return 0;
}
