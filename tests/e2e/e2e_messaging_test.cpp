#include <gtest/gtest.h>

#include "support/machine_scale.h"
#include "support/run.h"

namespace {

TEST(E2eMessaging, RoundTripsThroughTheBinary) {
  testing_support::RunOptions options;
  namespace scale = testing_support::machine_scale;
  options.timeout = scale::hang_bound(std::chrono::seconds(240));
  // Sends per process in the rapid round, and how much longer its waits run.
  auto r = testing_support::run({"bash", std::string(VELL_TEST_DATA) + "/e2e/e2e_messaging.sh",
                                 testing_support::vell_binary(), std::to_string(scale::work(50, 10)),
                                 std::to_string(scale::slowness())},
                                options);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
}

}  // namespace
