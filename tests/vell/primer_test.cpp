// The primer block and its once-per-machine showing.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "support/child.h"
#include "support/processes.h"
#include "support/temp_dir.h"
#include "vell/primer.h"
#include "vell/version_changelog.h"

namespace {

using testing_support::read_file;
using testing_support::ScopedEnv;
using testing_support::FreshHome;
namespace fs = std::filesystem;

// Each test gets a fresh home, so no marker from an earlier test is seen, and starts with the
// version override unset.
class Primer : public testing::Test {
 protected:
  FreshHome dir_;
  ScopedEnv no_override_{"ZEK_OVERRIDE_PKG_VERSION", nullptr};
};

TEST_F(Primer, BlockByteForByteWithTheCurrentVersion) {
  std::string golden = read_file(fs::path(VELL_TEST_DATA) / "golden/hooks/primer.txt");
  EXPECT_EQ(vell::primer::build_primer_body(), golden);
  // An empty override counts as none: the block still equals the golden file.
  ScopedEnv empty("ZEK_OVERRIDE_PKG_VERSION", "");
  EXPECT_EQ(vell::primer::build_primer_body(), golden);
  ScopedEnv v("ZEK_OVERRIDE_PKG_VERSION", "1.99.99");
  auto body = vell::primer::build_primer_body();
  EXPECT_NE(body.find("<version>1.99.99</version>"), std::string::npos);
  EXPECT_EQ(body.find('\x1b'), std::string::npos);
}

TEST_F(Primer, ShownOncePerNewMachineOnAFreshStart) {
  // A start that is not fresh gets nothing and leaves no marker, so the primer is still there for
  // the next fresh start.
  EXPECT_EQ(vell::primer::take_primer(false), std::nullopt);
  EXPECT_FALSE(fs::exists(dir_ / "primer-shown"));
  EXPECT_EQ(vell::primer::take_primer(true), vell::primer::build_primer_body());
  EXPECT_TRUE(fs::exists(dir_ / "primer-shown"));
  EXPECT_EQ(vell::primer::take_primer(true), std::nullopt);
}

TEST_F(Primer, AMachineThatRanTheToolBeforeIsNotPrimed) {
  // The version sentinel alone tells that the tool ran here before; the primer is then withheld
  // without writing its own marker.
  ASSERT_TRUE(vell::version_changelog::write_sentinel("1.10.9"));
  EXPECT_EQ(vell::primer::take_primer(true), std::nullopt);
  EXPECT_FALSE(fs::exists(dir_ / "primer-shown"));
}

TEST_F(Primer, ConcurrentSessionStartsShowItOnce) {
  // The gate holds the children until all eight are forked, so that their calls overlap and
  // compete for the one showing.
  testing_support::StartGate gate;
  std::vector<testing_support::Child> kids;
  for (int i = 0; i < 8; ++i) {
    kids.push_back(testing_support::Child::fork([&] {
      gate.wait();
      // A child's exit status carries its result to the parent: 10 if it got the primer, 0 if not.
      // The sum below must be 1, so neither two winners nor none will pass.
      return vell::primer::take_primer(true) ? 10 : 0;
    }));
  }
  gate.open();
  int shown = 0;
  for (auto& k : kids) shown += k.wait_status() == 10 ? 1 : 0;
  EXPECT_EQ(shown, 1);
}

}  // namespace
