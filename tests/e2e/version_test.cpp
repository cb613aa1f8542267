/*
 * Pins the exact `--version` output, newline included, so a version bump must edit it.
 */
#include <gtest/gtest.h>

#include "support/run.h"

namespace {

TEST(Binary, PrintsVersion) {
  auto r = testing_support::run_vell({"--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "vell 1.11.0\n");
}

}  // namespace
