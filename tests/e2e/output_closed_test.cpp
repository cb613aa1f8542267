// Commands whose standard output cannot be written, through the built
// binary: a reader that went away (`| head -n0`) ends a command quietly with
// its own status, any other failed write is one OUTPUT_FAILED line; the
// commands that print what they take leave it where it was.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/registry.h"
#include "common/spool.h"
#include "common/types.h"
#include "common/vellary/perch_life.h"
#include "stress_support.h"
#include "support/run.h"
#include "support/spool_reads.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using common::types::PerchState;

class OutputClosed : public ::testing::Test {
 protected:
  void SetUp() override {
    // Enough rows that a listing fills the output buffer more than once.
    for (int i = 0; i < 100; ++i) {
      auto n = std::to_string(i);
      ASSERT_TRUE(up("l" + n, PerchState::Listener));
      ASSERT_TRUE(up("s" + n, PerchState::Live));
      ASSERT_TRUE(up("s" + n + "-psyche", PerchState::Psyche));
    }
  }
  static bool up(const std::string& id, PerchState state) {
    return common::vellary::set_up_perch(id, "listen", common::types::PidValue::text("BUSY"),
                                         state, std::nullopt)
        .has_value();
  }
  testing_support::RunResult run(const std::vector<std::string>& args, bool closed) {
    testing_support::RunOptions options;
    options.out = closed ? testing_support::Output::Closed : testing_support::Output::Capture;
    return testing_support::run_vell(args, options);
  }
  // `args` run with standard output sent to `device`.
  testing_support::RunResult run_into(const std::vector<std::string>& args,
                                      const std::string& device) {
    std::vector<std::string> argv{"/bin/sh", "-c", "exec \"$0\" \"$@\" >" + device,
                                  testing_support::vell_binary()};
    argv.insert(argv.end(), args.begin(), args.end());
    testing_support::RunOptions options;
    return testing_support::run(argv, options);
  }

  testing_support::FreshHome tmp_;
  fs::path home_ = tmp_.path();
};

const std::vector<std::vector<std::string>> kPrinters = {
    {"list"},  {"list", "--verbose"}, {"live", "list"}, {"live", "list-psyches"},
    {"--help"}, {"--version"}, {"live", "--help"}, {"setup", "x"},
};

TEST_F(OutputClosed, AGoneReaderEndsEachPrinterQuietly) {
  for (const auto& args : kPrinters) {
    std::string what = args[0] + (args.size() > 1 ? " " + args[1] : "");
    ASSERT_GT(run(args, false).out.size(), 0u) << what << " prints nothing to test";
    auto r = run(args, true);
    EXPECT_EQ(r.status, 0) << what;
    EXPECT_EQ(r.err, "") << what;
  }
  // A command that failed keeps its own status and line.
  auto r = run({"live", "stop", "nobody"}, true);
  EXPECT_NE(r.status, 0);
  EXPECT_EQ(r.err.find("OUTPUT_FAILED"), std::string::npos) << r.err;
}

TEST_F(OutputClosed, OtherWriteFailuresAreOneLine) {
  struct Case {
    std::vector<std::string> args;
    std::string line;
  };
  const std::vector<Case> cases = {
      {{"list"}, "OUTPUT_FAILED: vell list cannot write its output: No space left on device\n"},
      {{"live", "list-psyches"},
       "OUTPUT_FAILED: vell live list-psyches cannot write its output: "
       "No space left on device\n"},
  };
  for (const auto& c : cases) {
    auto r = run_into(c.args, "/dev/full");
    EXPECT_EQ(r.status, 1) << c.args[0];
    EXPECT_EQ(r.err, c.line);
  }
  // Nothing printed, nothing failed.
  auto quiet = run_into({"live", "list-psyches"}, "/dev/null");
  EXPECT_EQ(quiet.status, 0);
  EXPECT_EQ(quiet.err, "");
}

// A hook's status stays 0 whatever its output does (Claude Code reads any
// other as a hook error, 2 even as a block), but a failed output still says
// so, and the messages it would have shown stay pending.
TEST_F(OutputClosed, AHookSaysItsOutputFailedAndExitsZero) {
  testing_support::RunOptions setup{.env = {{"VELL_SESSION_ID", "S"}}};
  ASSERT_EQ(testing_support::run_vell({"setup", "me"}, setup).status, 0);
  testing_support::RunOptions send;
  send.stdin_text = "m1";
  ASSERT_EQ(testing_support::run_vell({"send", "me", "b"}, send).status, 0);
  struct Case {
    std::string name, device, line;
  };
  const std::vector<Case> cases = {
      {"closed", "&-", "OUTPUT_FAILED: vell hook-prompt cannot write its output: Bad file descriptor\n"},
      {"full disk", "/dev/full", "OUTPUT_FAILED: vell hook-prompt cannot write its output: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv{"/bin/sh", "-c", "exec \"$0\" hook-prompt >" + c.device,
                                  testing_support::vell_binary()};
    testing_support::RunOptions options{.env = {{"VELL_SESSION_ID", std::nullopt},
                                                {"VELL_ECHO_COMMUNE", std::nullopt}}};
    options.stdin_text = R"({"session_id":"S"})";
    auto r = testing_support::run(argv, options);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.err.starts_with(c.line)) << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    auto pending = common::spool::pending_count("me", home_ / "vellary");
    ASSERT_TRUE(pending.has_value());
    EXPECT_EQ(*pending, 1);
  }
}

}  // namespace

namespace {

// The poll forms and `read-message`, each of which prints what it takes.
class DeliveryOutput : public ::testing::Test {
 protected:
  struct Form {
    std::string name;
    std::vector<std::string> args;  // `ID` stands for the perch
    bool wrapped = false;           // a psyche wrapper's inner poll
  };
  static std::vector<Form> poll_forms() {
    return {
        {"--once", {"poll", "ID", "--once"}},
        {"stream", {"poll", "ID", "--pulse-interval", "20"}},
        {"--monitor", {"poll", "ID", "--monitor", "--pulse-interval", "20"}},
        {"--live", {"poll", "ID", "--live", "--pulse-interval", "20"}},
        {"inner poll", {"poll", "ID", "listen", "--psyche", "--once"}, true},
    };
  }
  static std::vector<std::string> with_id(std::vector<std::string> args, const std::string& id) {
    for (auto& a : args) {
      if (a == "ID") a = id;
    }
    return args;
  }
  static testing_support::RunOptions options_for(const Form& form) {
    testing_support::RunOptions options;
    options.env = {{"VELL_UNDER_WRAPPER", form.wrapped ? std::optional<std::string>("1") : std::nullopt},
                   {"VELL_WRAPPER_PID", std::nullopt}};
    options.stdin_file = "/dev/null";
    return options;
  }
  // A perch set up, with `body` spooled for it when not empty.
  void perch(const std::string& id, const std::string& body) {
    ASSERT_EQ(testing_support::run_vell({"setup", id}, {}).status, 0);
    if (body.empty()) return;
    ASSERT_TRUE(common::spool::spool_message(id, "alice", body, dir_));
  }
  std::string send(const std::string& id, const std::string& body) {
    testing_support::RunOptions options;
    options.stdin_text = body;
    return testing_support::run_vell({"send", id, "alice"}, options).out;
  }
  std::vector<std::string> pending(const std::string& id) {
    return stress::pending_bodies(home_, id);
  }
  testing_support::FreshHome tmp_;
  fs::path home_ = tmp_.path();
  fs::path dir_ = home_ / "vellary";
};

// Started with a standard descriptor closed, the first file a poll opened
// would take its number: SQLite puts the null device there, and every
// delivery printed would go into it, counted as shown. Each form takes
// nothing instead, says so where it can and exits 1.
TEST_F(DeliveryOutput, NothingIsTakenWhileAStandardDescriptorIsClosed) {
  struct Closed {
    std::string redirect, line;
  };
  const std::vector<Closed> closed = {
      {">&-", "cannot write its output: standard output is closed\n"},
      {"<&-", "cannot write its output: standard input is closed\n"},
      {"2>&-", ""},
  };
  auto forms = poll_forms();
  forms.push_back({"read-message", {"read-message", "ID", "1"}});
  int n = 0;
  for (const auto& form : forms) {
    for (const auto& c : closed) {
      SCOPED_TRACE(form.name + " " + c.redirect);
      std::string id = "p" + std::to_string(n++) + (form.wrapped ? "-psyche" : "");
      perch(id, "waits-" + id);
      std::vector<std::string> argv{"/bin/sh", "-c", "exec \"$0\" \"$@\" " + c.redirect,
                                    testing_support::vell_binary()};
      auto args = with_id(form.args, id);
      argv.insert(argv.end(), args.begin(), args.end());
      auto options = options_for(form);
      options.stdin_file.reset();  // the shell's own, closed by `<&-`
      auto r = testing_support::run(argv, options);
      EXPECT_EQ(r.status, 1);
      std::string who = form.name == "read-message" ? "vell read-message" : "poll " + id;
      EXPECT_EQ(r.err, c.line.empty() ? "" : "OUTPUT_FAILED: " + who + " " + c.line);
      EXPECT_EQ(pending(id), std::vector<std::string>{"waits-" + id});
      EXPECT_FALSE(common::registry::lookup_address(id, dir_));
    }
  }
}

// A sender started with a standard descriptor closed would have the socket
// or spool it opened first take that number, and its report, a warning or
// ring's answer would go into it; a send reported as failed after it was
// stored would be sent again. Each sends nothing instead.
TEST_F(DeliveryOutput, NothingIsSentWhileAStandardDescriptorIsClosed) {
  const std::vector<std::pair<std::string, std::string>> closed = {
      {">&-", "cannot write its output: standard output is closed\n"},
      {"<&-", "cannot write its output: standard input is closed\n"},
      {"2>&-", ""},
  };
  const std::vector<std::pair<std::string, std::vector<std::string>>> senders = {
      {"vell send", {"send", "ID", "alice"}},
      {"vell send", {"send", "--deferred", "ID", "alice"}},
      {"vell reply", {"reply", "ID", "alice"}},
      {"vell ring", {"ring", "ID", "alice"}},
  };
  int n = 0;
  for (const auto& [who, args] : senders) {
    for (const auto& [redirect, line] : closed) {
      SCOPED_TRACE(args[0] + " " + args[1] + " " + redirect);
      std::string id = "t" + std::to_string(n++);
      perch(id, "");
      std::vector<std::string> argv{"/bin/sh", "-c", "exec \"$0\" \"$@\" " + redirect,
                                    testing_support::vell_binary()};
      auto with = with_id(args, id);
      argv.insert(argv.end(), with.begin(), with.end());
      testing_support::RunOptions options;
      options.stdin_text = "hello " + id;
      auto r = testing_support::run(argv, options);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, line.empty() ? "" : "OUTPUT_FAILED: " + who + " " + line);
      EXPECT_EQ(pending(id), std::vector<std::string>{});
    }
  }
}

// An output that fails while the poll runs (a full device here) leaves the
// spooled row pending and sends the pushed frame back to its sender, who
// spools it and says so: nothing counts as delivered that was not written.
TEST_F(DeliveryOutput, AnOutputThatFailsLeavesItsRowAndRefusesItsFrame) {
  const std::string line = "OUTPUT_FAILED: poll ";
  int n = 0;
  for (const auto& form : poll_forms()) {
    SCOPED_TRACE(form.name);
    auto options = options_for(form);
    options.out = testing_support::Output::File;
    options.out_file = "/dev/full";
    std::string id = "f" + std::to_string(n++) + (form.wrapped ? "-psyche" : "");

    perch(id, "spooled-" + id);
    auto r = testing_support::run(testing_support::vell_argv(with_id(form.args, id)), options);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, line + id + " cannot write its output: No space left on device\n");
    EXPECT_EQ(pending(id), std::vector<std::string>{"spooled-" + id});

    ASSERT_TRUE(testing_support::drain_texts(id, dir_));
    auto poll = testing_support::Child::start(testing_support::vell_argv(with_id(form.args, id)),
                                              options);
    ASSERT_TRUE(testing_support::eventually(
        [&] { return common::registry::lookup_address(id, dir_).has_value(); }));
    EXPECT_EQ(send(id, "pushed-" + id), "Sent to " + id + " (spooled)\n");
    auto ended = poll.wait();
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->status, 1);
    EXPECT_EQ(ended->err, line + id + " cannot write its output: No space left on device\n");
    EXPECT_EQ(pending(id), std::vector<std::string>{"pushed-" + id});
  }
}

}  // namespace
