/*
 * Runs the send, reply and ring handlers inside the test process and checks their status, both
 * output texts and what reaches the target's spool or listener. The run() helper feeds a string in
 * as standard input and collects the outputs through memory streams. The route a message takes
 * depends on whether a listener was bound before the handler started, so tests of live delivery
 * bind first. Ring blocks until an answer comes, so its target runs in a forked child that signals
 * through a pipe once it is listening.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "common/delivery.h"
#include "common/listener.h"
#include "common/spool.h"
#include "common/vellary/home.h"
#include "common/vellary/paths.h"
#include "support/child.h"
#include "support/listening.h"
#include "support/spool_reads.h"
#include "support/temp_dir.h"
#include "vell/send.h"

namespace send_commands_test {

using namespace common;
using namespace std::chrono_literals;
using protocol::Clock;
namespace fs = std::filesystem;
namespace send = vell::send;

struct SendOutcome {
  int status;
  std::string out, err;
};

// The text a memory stream gathered, once it is closed.
struct Gathered {
  char* text = nullptr;
  size_t size = 0;
  // The stream keeps the addresses of text and size and fills them in on flush or close. It must
  // therefore stay the last member, after both are initialised, and a Gathered must not be copied
  // or moved while its stream is open.
  std::FILE* stream = open_memstream(&text, &size);
  std::string take() {
    // Closing comes first because text and size are only final after the flush it does. The buffer
    // then belongs to the caller and is freed here, so take() works once per object.
    std::fclose(stream);
    std::string out(text, size);
    std::free(text);
    return out;
  }
};

template <typename Options, typename Run>
SendOutcome run(Run handler, const Options& options, const std::string& input) {
  std::FILE* in = std::tmpfile();
  std::fwrite(input.data(), 1, input.size(), in);
  // Without the rewind the handler would start reading at the end of what was just written and see
  // an empty message.
  std::rewind(in);
  Gathered out, err;
  int status = handler(options, send::Streams{in, out.stream, err.stream});
  std::fclose(in);
  return {status, out.take(), err.take()};
}

SendOutcome run_send(const send::SendOptions& o, const std::string& input) {
  return run(send::run_send, o, input);
}

class SendCommands : public ::testing::Test {
 protected:
  testing_support::FreshHome tmp;
  // Members are built in declaration order, so the fresh home exists before vellary_dir() is asked
  // for its path.
  fs::path dir = vellary::vellary_dir();

  std::vector<spool::SpoolRow> rows(const std::string& id) {
    auto r = spool::peek_all(id, dir);
    EXPECT_TRUE(r);
    return r ? *r : std::vector<spool::SpoolRow>{};
  }
};

TEST_F(SendCommands, RefusesBadInputBeforeSendingAnything) {
  const std::string empty = "EMPTY_BODY: nothing to send (the message is read from standard input)\n";
  // An empty from is refused as an invalid id, unlike a from that is not given at all. The newline
  // in a bad id comes back escaped, so the error stays on one line. A body made only of line ends
  // counts as empty, and a lone \xe9 is an incomplete UTF-8 sequence.
  struct Case {
    send::SendOptions options;
    std::string input, err;
  } cases[] = {
      {{.target = "../b"}, "hi", "INVALID_ID: ../b\n"},
      {{.target = "b", .from = "a b"}, "hi", "INVALID_ID: a b\n"},
      {{.target = "b", .reply_to = "x\ny"}, "hi", "INVALID_ID: x\\ny\n"},
      {{.target = "b", .from = ""}, "hi", "INVALID_ID: \n"},
      {{.target = "b"}, "", empty},
      {{.target = "b"}, "\n\r\n", empty},
      {{.target = "b"}, "caf\xe9",
       "INVALID_BODY: the message on standard input is not valid UTF-8\n"},
  };
  for (const auto& c : cases) {
    auto r = run_send(c.options, c.input);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  // One check after the loop covers all the cases: a refused send must not even create a folder
  // for its target.
  EXPECT_TRUE(fs::is_empty(dir));
}

TEST_F(SendCommands, SendSpoolsWhenNobodyListensAndSaysSo) {
  // When both ids are given, reply_to wins over from: from "a" with reply_to "c" is stored as "c".
  // With neither, the stored from_id is empty.
  struct Case {
    send::SendOptions options;
    std::string from_id;
  } cases[] = {
      {{.target = "b"}, ""},
      {{.target = "b", .from = "a"}, "a"},
      {{.target = "b", .from = "a", .reply_to = "c"}, "c"},
      {{.target = "b", .reply_to = "c"}, "c"},
  };
  // An id never set up is told apart from a perch that is only away.
  const std::string no_perch =
      "WARNING: no perch b exists yet; the message waits in its spool until one is set up\n";
  // The order matters: the info file written in the second round stays, so the round without a
  // perch has to run first.
  for (bool set_up : {false, true}) {
    if (set_up) testing_support::write_file(vellary::info_file("b"), "{}");
    for (const auto& c : cases) {
      auto r = run_send(c.options, "line one\nline two\n\n");
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.out, "Sent to b (spooled)\n");
      EXPECT_EQ(r.err, set_up ? "" : no_perch);
      // Draining empties the spool, which lets the next case expect exactly one row again. The two
      // line ends that closed the input are gone from the body, while the one between the lines is
      // kept.
      auto got = spool::drain_non_deferred_with_metadata("b", dir);
      ASSERT_TRUE(got);
      ASSERT_EQ(got->size(), 1u);
      EXPECT_EQ((*got)[0].from_id, c.from_id);
      EXPECT_EQ((*got)[0].body, "line one\nline two");
    }
  }
  // By now "b" is set up but "c" is not, so the warning shows that the check is made on the
  // target, and that deferring does not silence it.
  auto deferred = run_send({.target = "c", .deferred = true}, "later");
  EXPECT_EQ(deferred.out, "Sent to c (deferred)\n");
  EXPECT_EQ(deferred.err,
            "WARNING: no perch c exists yet; the message waits in its spool until one is set up\n");
}

TEST_F(SendCommands, SendReachesALiveListener) {
  auto l = listener::bind_perch_listener("b", 500ms);
  ASSERT_TRUE(l);
  // Catching starts before the send, and frame.get() hands over the result afterwards. The frame
  // carries the sender in a header line and ends with a newline that the input "ping" did not
  // have.
  auto frame = testing_support::catch_frame(*l);
  auto r = run_send({.target = "b", .from = "a"}, "ping");
  EXPECT_EQ(r.out, "Sent to b (live)\n");
  EXPECT_EQ(frame.get(), "__REPLY_TO__:a\nping\n");
}

TEST_F(SendCommands, DeferredSendsOnlySpoolEvenToALiveListener) {
  auto l = listener::bind_perch_listener("b", 500ms);
  ASSERT_TRUE(l);
  auto r = run_send({.target = "b", .from = "a", .deferred = true}, "later");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Sent to b (deferred)\n");
  // The listener is bound and still gets no connection within 200 ms. The message is then found by
  // draining all texts but not by the count of messages that are not deferred.
  EXPECT_EQ(listener::accept_blocking_until(*l, Clock::now() + 200ms), std::nullopt);
  EXPECT_EQ(testing_support::pending_not_deferred("b", dir), 0);
  EXPECT_EQ(*testing_support::drain_texts("b", dir), std::vector<std::string>{"__REPLY_TO__:a\nlater"});
}

TEST_F(SendCommands, ALostMessageIsReported) {
  // With nobody listening, the spool is the only way left, and a database file cannot be opened
  // where a folder stands.
  fs::create_directories(dir / "b" / "spool.db");  // a folder where the database belongs
  auto r = run_send({.target = "b"}, "hi");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("SEND_FAILED: b: ")) << r.err;
}

TEST_F(SendCommands, ReplySendsToTheSenderFromMyId) {
  auto r = run(send::run_reply, send::ReplyOptions{.sender = "b", .my_id = "a"}, "ok");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Sent to b (spooled)\n");
  EXPECT_EQ(*testing_support::drain_texts("b", dir), std::vector<std::string>{"__REPLY_TO__:a\nok"});
  // The sender of a reply is the target of the new message, so it goes through the same id check
  // as the target of a send.
  r = run(send::run_reply, send::ReplyOptions{.sender = "b/"}, "ok");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "INVALID_ID: b/\n");
}

// The target perch "b" in a child process: it answers the first message it
// gets, over TCP or straight into the asker's spool.
testing_support::Child answering_perch(bool through_spool, int ready_fd) {
  // The exit codes tell the failures apart: 1 for no listener or no ready signal, 2 for no message
  // within 20 s, 3 for a failed spool write.
  return testing_support::Child::fork([=] {
    auto l = listener::bind_perch_listener("b", 500ms);
    // The ready byte is written only after the bind, so the parent cannot ring before "b" is
    // listening.
    if (!l || ::write(ready_fd, "r", 1) != 1) return 1;
    std::optional<std::string> got;
    // An accept may come back with nothing before the deadline, so the loop tries again until a
    // message arrives or time is up.
    for (auto end = Clock::now() + 20s; !got && Clock::now() < end;) {
      got = listener::accept_blocking_until(*l, end);
    }
    if (!got) return 2;
    auto msg = protocol::parse_frame_text(*got);
    std::string answer = "pong: " + msg.body;
    if (through_spool) {
      return spool::spool_message(msg.sender, "b", answer, l->dir()) ? 0 : 3;
    }
    common::delivery::deliver_body(msg.sender, "b", answer);
    return 0;
  });
}

TEST_F(SendCommands, RingPrintsTheAnswerAndCleansUp) {
  for (bool through_spool : {false, true}) {
    SCOPED_TRACE(through_spool ? "answer spooled" : "answer over TCP");
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    auto perch = answering_perch(through_spool, ready[1]);
    char c;
    // Blocks until the child has bound its listener; otherwise the question could be spooled
    // instead of delivered live.
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    auto r = run(send::run_ring, send::RingOptions{.target = "b", .from = "alice", .wait = 20s},
                 "ping\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "pong: ping\n");
    EXPECT_EQ(perch.wait_status(), 0);
    ::close(ready[0]);
    ::close(ready[1]);
    // Ring takes its answer under a temporary id that starts with the asker's own, here
    // "alice-ring-". Nothing by that name may be left once it returns.
    for (const auto& e : fs::directory_iterator(dir)) {
      EXPECT_FALSE(e.path().filename().string().starts_with("alice-ring-")) << e.path();
    }
  }
}

TEST_F(SendCommands, RingGivesUpAfterItsWait) {
  auto r = run(send::run_ring, send::RingOptions{.target = "nobody", .wait = 300ms}, "anyone?");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // The wait is reported in whole seconds, rounded up, so 300 ms reads as 1s rather than 0s.
  EXPECT_EQ(r.err, "RING_TIMEOUT: no reply from nobody within 1s\n");
  // Giving up does not take the question back: it stays in the target's spool. Without a from, the
  // temporary id starts with plain "ring-".
  auto left = testing_support::drain_texts("nobody", dir);
  ASSERT_EQ(left->size(), 1u);
  EXPECT_TRUE((*left)[0].starts_with("__REPLY_TO__:ring-")) << (*left)[0];
  EXPECT_TRUE((*left)[0].ends_with("\nanyone?"));
}

}  // namespace send_commands_test
