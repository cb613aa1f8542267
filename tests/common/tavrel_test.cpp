// The terminal multiplexer's handle and the frame of a message for it.

#include <gtest/gtest.h>

#include <filesystem>
#include <system_error>

#include "common/tavrel.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using testing_support::FreshHome;

// One handle is asked for while bin/tavrel is absent and another after it is written, so make()
// has to look at the disk on each call.
TEST(Tavrel, HandleAndFrame) {
  FreshHome home;
  auto missing = common::tavrel::Tavrel::make();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, std::errc::no_such_file_or_directory);
  EXPECT_EQ(missing.error().message, "tavrel not found at " + (home / "bin/tavrel").string());
  // The failed lookup leaves the bin folder in place, with no file in it.
  EXPECT_TRUE(fs::is_directory(home / "bin"));
  // An empty file is enough to be found, so content plays no part.
  testing_support::write_file(home / "bin/tavrel", "");
  auto found = common::tavrel::Tavrel::make();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->path, home / "bin/tavrel");
  EXPECT_EQ(common::tavrel::frame_message("worker-1", "hello world"),
            "--- [INCOMING] message from worker-1 ---\nhello world");
  // An empty body still keeps the line feed that ends the header.
  EXPECT_EQ(common::tavrel::frame_message("worker-1", ""), "--- [INCOMING] message from worker-1 ---\n");
}

}  // namespace
