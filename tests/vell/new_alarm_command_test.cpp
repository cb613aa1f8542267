#include <gtest/gtest.h>

#include <regex>

#include "support/run.h"
#include "support/temp_dir.h"
#include "vell/new_alarm.h"

namespace {

using testing_support::read_file;
using testing_support::run_vell;
using testing_support::RunOptions;
using testing_support::write_file;

class AlarmCommand : public testing::Test {
 protected:
  RunOptions opts(std::string stdin_text = "") {
    RunOptions o;
    o.env["TZ"] = "America/Los_Angeles";
    o.stdin_text = std::move(stdin_text);
    return o;
  }
  std::string store(const std::string& id) { return read_file(home_ / ("pulses/" + id + ".json")); }
  testing_support::FreshHome home_;
};

TEST_F(AlarmCommand, AddsEntriesInOrder) {
  auto r = run_vell({"new-alarm", "bob", "2026-03-29T15:30:00Z", "--", "stand", "up"}, opts());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "ALARM_SET: bob at 2026-03-29T08:30:00-07:00 (epoch 1774798200)\n");
  auto piped = run_vell({"new-alarm", "bob", "2026-03-29T16:00:00-07:00"}, opts("from stdin\n\n"));
  EXPECT_EQ(piped.status, 0) << piped.err;
  EXPECT_EQ(store("bob"),
            "[\n  {\n    \"epoch\": 1774798200,\n    \"message\": \"stand up\"\n  },\n  {\n"
            "    \"epoch\": 1774825200,\n    \"message\": \"from stdin\"\n  }\n]");
  // An early year keeps its four digits.
  auto o = opts();
  o.env["TZ"] = "UTC";
  auto early = run_vell({"new-alarm", "old", "0099-01-01T00:00:00Z", "--", "x"}, o);
  EXPECT_EQ(early.out, "ALARM_SET: old at 0099-01-01T00:00:00+00:00 (epoch -59042995200)\n")
      << early.err;
}

TEST_F(AlarmCommand, Refusals) {
  write_file(home_ / "blank.txt", "\n\n");
  const std::string blank = (home_ / "blank.txt").string();
  struct Case {
    std::vector<std::string> args;
    std::string stdin_text, err;
  };
  const Case cases[] = {
      {{"new-alarm", "../bob", "+1m", "x"}, "", "INVALID_ID: ../bob\n"},
      {{"new-alarm", "bob", "+1h30", "x"}, "",
       "NEW-ALARM-INVALID: unrecognized time spec '1h30': expected +Nm, +Nh, or +NhMm\n"},
      {{"new-alarm", "bob", "+99999999999h", "x"}, "",
       "NEW-ALARM-INVALID: time spec '+99999999999h' is outside the years 0001 to 9999\n"},
      {{"new-alarm", "bob", "2026-03-08T02:30:00", "x"}, "",
       "NEW-ALARM-INVALID: ambiguous local datetime '2026-03-08T02:30:00'\n"},
      {{"new-alarm", "bob", "+1m"}, "",
       "NEW-ALARM-INVALID: no message body. Provide positional args, --message-file <path>, or "
       "pipe on stdin.\n"},
      {{"new-alarm", "bob", "+1m", "--message-file", blank}, "ignored",
       "NEW-ALARM-INVALID: message file " + blank + " is empty\n"},
      {{"new-alarm", "bob", "+1m", "/usr/local/bin/foo"}, "",
       "NEW-ALARM-INVALID: message looks like a path rewritten by the shell "
       "('/usr/local/bin/foo'); pass it with --message-file or on stdin\n"},
  };
  for (const auto& c : cases) {
    auto r = run_vell(c.args, opts(c.stdin_text));
    EXPECT_EQ(r.status, 1) << c.args[2];
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_FALSE(std::filesystem::exists(home_ / "pulses/bob.json"));
  // A path-like text through a file is taken as written.
  write_file(home_ / "path.txt", "/usr/local/bin/foo");
  auto ok = run_vell({"new-alarm", "bob", "+1m", "--message-file", (home_ / "path.txt").string()},
                     opts());
  EXPECT_EQ(ok.status, 0) << ok.err;
}

TEST_F(AlarmCommand, SetupRegistersAnInbox) {
  auto r = run_vell({"setup", "alice"}, opts());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Registered perch alice (listen)\n");
  EXPECT_TRUE(std::filesystem::exists(home_ / "vellary/alice/ready"));
  EXPECT_TRUE(std::filesystem::is_directory(home_ / "vellary/alice/inbox"));
  auto info = read_file(home_ / "vellary/alice/info.json");
  EXPECT_NE(info.find("\"vell_id\":\"alice\""), std::string::npos) << info;
  EXPECT_NE(info.find("\"pid\":\"BUSY\""), std::string::npos) << info;
  EXPECT_NE(info.find("\"state\":\"listener\""), std::string::npos) << info;
  auto bad = run_vell({"setup", "a/b"}, opts());
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err, "INVALID_ID: a/b\n");
}

}  // namespace
