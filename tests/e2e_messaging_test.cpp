/*
 * Runs a bash script on the built binary; the test passes only if it exits 0 within the 240-second
 * limit.
 */
#include <gtest/gtest.h>

#include "support/run.h"

namespace {

TEST(E2eMessaging, RoundTripsThroughTheBinary) {
  testing_support::RunOptions options;
  options.timeout = std::chrono::seconds(240);
  auto r = testing_support::run(
      {"bash", std::string(VELL_TEST_DATA) + "/e2e_messaging.sh", testing_support::vell_binary()},
      options);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
}

}  // namespace
