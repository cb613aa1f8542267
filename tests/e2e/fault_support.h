#pragma once

// Checks shared by the fault tests: a command that fails must say so in a
// line of its own, with a non-zero status, and never by crashing.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "support/run.h"

namespace fault {

// No signal death and no sanitizer report.
inline void expect_no_crash(const testing_support::RunResult& r, const std::string& what) {
  EXPECT_FALSE(r.timed_out) << what;
  EXPECT_LT(r.status, 128) << what << " died by a signal";
  EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << what << ": " << r.err;
  EXPECT_EQ(r.err.find("runtime error"), std::string::npos) << what << ": " << r.err;
  EXPECT_EQ(r.err.find("terminate called"), std::string::npos) << what << ": " << r.err;
}

// A clean refusal: non-zero status and exactly one non-empty line on stderr.
inline void expect_one_line_failure(const testing_support::RunResult& r, const std::string& what) {
  expect_no_crash(r, what);
  EXPECT_NE(r.status, 0) << what;
  EXPECT_TRUE(r.err.size() > 1 && r.err.back() == '\n') << what << ": [" << r.err << "]";
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << what << ": [" << r.err << "]";
}

}  // namespace fault
