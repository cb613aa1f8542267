#include <gtest/gtest.h>

#include "common/machine.h"
#include "common/text.h"
#include "support/git_sandbox.h"

namespace {

using testing_support::GitSandbox;

TEST(Hostname, ComputerNameThenCommandThenUnknown) {
  GitSandbox box;
  {
    testing_support::ScopedEnv name("COMPUTERNAME", " my box ");
    EXPECT_EQ(common::machine::hostname(), " my box ");
  }
  struct Case {
    const char* fake;
    const char* want;
  } cases[] = {{"hostname-padded", "box-1"}, {"hostname-blank", "unknown"},
               {"hostname-fail", "unknown"}};
  for (const auto& c : cases) {
    testing_support::ScopedEnv name("COMPUTERNAME", "");
    testing_support::ScopedEnv path("PATH", testing_support::fake_bin(c.fake).c_str());
    EXPECT_EQ(common::machine::hostname(), c.want) << c.fake;
  }
  testing_support::ScopedEnv unset("COMPUTERNAME", nullptr);
  testing_support::ScopedEnv path("PATH", (box / "empty").c_str());
  EXPECT_EQ(common::machine::hostname(), "unknown");
}

TEST(Hostname, RealCommandGivesAName) {
  testing_support::ScopedEnv unset("COMPUTERNAME", nullptr);
  auto name = common::machine::hostname();
  EXPECT_FALSE(name.empty());
  EXPECT_EQ(name, common::text::trim_ascii_white_space(name));
}
}  // namespace
