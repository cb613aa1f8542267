#include <gtest/gtest.h>

#include "common/console.h"

namespace {

TEST(Console, WarningLineBytes) {
  ::testing::internal::CaptureStderr();
  common::console::eprint_warning("careful");
  common::console::eprint_status_line("*", "done");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "\x1b[31m\xE2\x9A\xA0 careful\x1b[0m\n\x1b[36m* done\x1b[0m\n");
}

}  // namespace
