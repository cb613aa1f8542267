#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <optional>
#include <string>
#include <thread>

#include "common/protocol.h"
#include "support/child.h"
#include "support/processes.h"

namespace protocol_test {

using namespace common::protocol;
using testing_support::LoopbackPair;
using testing_support::loopback_pair;

constexpr auto READ_LIMIT = std::chrono::seconds(20);

std::string header(uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
          static_cast<char>(n)};
}

// Everything the server end receives until the client end closes.
std::string drain_raw(const Socket& s) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(s.get(), buf, sizeof buf, 0);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
      return out;
    }
  }
}

// Writes `bytes` from a child process (a frame larger than the socket
// buffers needs a reader at the same time), then closes its end.
testing_support::Child write_from_child(LoopbackPair& pair, const std::string& bytes) {
  auto pid = testing_support::Child::fork([&] {
    pair.server.close();
    std::string_view rest = bytes;
    while (!rest.empty()) {
      ssize_t n = ::send(pair.client.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n < 0) return 1;
      rest.remove_prefix(static_cast<size_t>(n));
    }
    return 0;
  });
  pair.client.close();
  return pid;
}

TEST(Protocol, FrameTextCarriesTheReplyLineAndAFinalLineFeed) {
  EXPECT_EQ(frame_text("", "hi"), "hi\n");
  EXPECT_EQ(frame_text("alice", "hi"), "__REPLY_TO__:alice\nhi\n");
  EXPECT_EQ(frame_text("alice", "hi").size(), 22u);
  EXPECT_EQ(frame_text("", ""), "\n");
  EXPECT_EQ(frame_text("", "a\nb\n"), "a\nb\n\n");
}

TEST(Protocol, WrittenFramesHaveTheBigEndianLengthFirst) {
  struct Case {
    std::string sender, body, wire;
  } cases[] = {
      {"", "hi", header(3) + "hi\n"},
      {"alice", "hi", header(0x16) + "__REPLY_TO__:alice\nhi\n"},
      {"", "", header(1) + "\n"},
  };
  for (const auto& c : cases) {
    auto pair = loopback_pair();
    ASSERT_TRUE(write_message(pair.client, c.sender, c.body));
    pair.client.close();
    EXPECT_EQ(drain_raw(pair.server), c.wire) << c.body;
  }
}

TEST(Protocol, ReadFrameEdgeCases) {
  const std::string max_body(MAX_FRAME_BYTES, 'a');
  struct Case {
    const char* name;
    std::string wire;
    std::optional<std::string> text;  // the payload read, or nothing for an error
    IoError::Kind kind = IoError::Kind::Os;
    std::string message;
  } cases[] = {
      {"zero length", header(0), "", {}, ""},
      {"reply line kept", header(22) + "__REPLY_TO__:alice\nhi\n", "__REPLY_TO__:alice\nhi\n",
       {}, ""},
      {"embedded line feeds", header(7) + "a\nb\n\nc\n", "a\nb\n\nc\n", {}, ""},
      {"exactly 16 MiB", header(MAX_FRAME_BYTES) + max_body, max_body, {}, ""},
      {"one byte over", header(MAX_FRAME_BYTES + 1) + "abc", std::nullopt,
       IoError::Kind::InvalidData, "Message too large: 16777217 bytes"},
      {"largest length field", header(0xFFFFFFFF), std::nullopt, IoError::Kind::InvalidData,
       "Message too large: 4294967295 bytes"},
      {"truncated length", std::string("\0\0", 2), std::nullopt, IoError::Kind::UnexpectedEof,
       "failed to fill whole buffer"},
      {"empty stream", "", std::nullopt, IoError::Kind::UnexpectedEof,
       "failed to fill whole buffer"},
      {"truncated body", header(5) + "abc", std::nullopt, IoError::Kind::UnexpectedEof,
       "failed to fill whole buffer"},
      {"non-UTF-8 body", header(2) + "\xff\xfe", std::nullopt, IoError::Kind::InvalidData,
       "stream did not contain valid UTF-8"},
      {"cut multi-byte character", header(2) + "a\xc3", std::nullopt,
       IoError::Kind::InvalidData, "stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pair = loopback_pair();
    auto writer = write_from_child(pair, c.wire);
    auto r = read_message(pair.server, Clock::now() + READ_LIMIT);
    if (c.text) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(r->size(), c.text->size());
      EXPECT_TRUE(*r == *c.text);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, c.kind);
      EXPECT_EQ(r.error().message, c.message);
    }
    EXPECT_EQ(writer.wait_status(), 0);
  }
}

TEST(Protocol, AFrameCutAtAnyLengthIsAnEndOfFileError) {
  const std::string wire = header(22) + "__REPLY_TO__:alice\nhi\n";
  for (size_t cut = 0; cut <= wire.size(); ++cut) {
    SCOPED_TRACE(cut);
    auto pair = loopback_pair();
    auto writer = write_from_child(pair, wire.substr(0, cut));
    auto r = read_message(pair.server, Clock::now() + READ_LIMIT);
    if (cut == wire.size()) {
      EXPECT_EQ(r, "__REPLY_TO__:alice\nhi\n");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, IoError::Kind::UnexpectedEof);
    }
    EXPECT_EQ(writer.wait_status(), 0);
  }
}

TEST(Protocol, AnOversizedLengthReadsNoPayloadByte) {
  auto pair = loopback_pair();
  auto writer = write_from_child(pair, header(MAX_FRAME_BYTES + 1) + "xyz");
  ASSERT_EQ(writer.wait_status(), 0);
  auto r = read_message(pair.server, Clock::now() + READ_LIMIT);
  ASSERT_FALSE(r);
  EXPECT_EQ(drain_raw(pair.server), "xyz");
}

TEST(Protocol, WriterRefusesFramesTheReaderWouldRefuseBeforeWritingAByte) {
  struct Case {
    const char* name;
    std::string body;
    std::string message;
  } cases[] = {
      {"payload one byte over", std::string(MAX_FRAME_BYTES, 'a'),
       "Message too large: 16777217 bytes"},
      {"invalid UTF-8", "caf\xe9", "stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pair = loopback_pair();
    auto w = write_message(pair.client, "", c.body);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().kind, IoError::Kind::InvalidData);
    EXPECT_EQ(w.error().message, c.message);
    pair.client.close();
    EXPECT_EQ(drain_raw(pair.server), "");
  }
}

TEST(Protocol, LargestAcceptedFrameTravelsWhole) {
  const std::string body(MAX_FRAME_BYTES - 1, 'b');  // plus the final line feed
  auto pair = loopback_pair();
  auto writer = testing_support::Child::fork([&] {
    pair.server.close();
    WaitBudget budget(READ_LIMIT);
    return write_message(pair.client, "", body, &budget) ? 0 : 1;
  });
  pair.client.close();
  auto r = read_message(pair.server, Clock::now() + READ_LIMIT);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size(), size_t{MAX_FRAME_BYTES});
  EXPECT_EQ(writer.wait_status(), 0);
}

TEST(Protocol, ASilentPeerEndsTheReadAtTheDeadline) {
  auto pair = loopback_pair();
  auto r = read_message(pair.server, Clock::now() + std::chrono::milliseconds(50));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IoError::Kind::TimedOut);
}

// A budget is spent by the waits it is handed, across a write and the wait
// for the receipt, and signals that cut its waits short do not renew it:
// interrupted every 20 ms, a receipt that never comes still gives up.
TEST(Protocol, ABudgetRunsOutThroughInterruptedWaits) {
  struct sigaction quiet {};
  quiet.sa_handler = [](int) {};
  struct sigaction old {};
  ASSERT_EQ(::sigaction(SIGUSR1, &quiet, &old), 0);
  auto pair = loopback_pair();
  std::atomic<bool> done{false}, outlasted{false};
  pthread_t waiter = ::pthread_self();
  std::thread interrupter([&] {
    for (int i = 0; i < 1000 && !done; ++i) {
      ::pthread_kill(waiter, SIGUSR1);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    outlasted = !done;
  });
  WaitBudget budget(std::chrono::milliseconds(200));
  ASSERT_TRUE(write_message(pair.client, "s", "never read", &budget));
  EXPECT_EQ(await_receipt(pair.client, budget), Receipt::Unconfirmed);
  EXPECT_TRUE(budget.spent());
  done = true;
  interrupter.join();
  // It ended well before the interrupter's 20 s: the signals did not renew it.
  EXPECT_FALSE(outlasted);
  ::sigaction(SIGUSR1, &old, nullptr);
}

TEST(Protocol, WritingToAClosedPeerIsAnErrorNotASignal) {
  auto pair = loopback_pair();
  pair.server.close();
  // The first write may still be taken by the kernel; a later one meets the
  // reset. Without MSG_NOSIGNAL this would kill the test with SIGPIPE.
  IoResult<> w;
  for (int i = 0; i < 50 && w; ++i) w = write_message(pair.client, "", std::string(65536, 'x'));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().kind, IoError::Kind::Os);
}

TEST(Protocol, SplitsTheReplyLine) {
  struct Case {
    std::string text, sender, body;
  } cases[] = {
      {"hello", "", "hello"},
      {"__REPLY_TO__:alice\nhi", "alice", "hi"},
      {"__REPLY_TO__:alice\nline1\nline2", "alice", "line1\nline2"},
      {"__REPLY_TO__:alice", "alice", ""},
      {"__REPLY_TO__:\nbody", "", "body"},
      {"x__REPLY_TO__:alice\nhi", "", "x__REPLY_TO__:alice\nhi"},
      // A reply line that names no perch is left out, sender and all.
      {"__REPLY_TO__:" + std::string(65, 'a') + "\nhi", "", "hi"},
      {"__REPLY_TO__:../x\nhi", "", "hi"},
      {"__REPLY_TO__:a\"b\nhi", "", "hi"},
      {"__REPLY_TO__:a b", "", ""},
      {"__REPLY_TO__:" + std::string(64, 'a') + "\nhi", std::string(64, 'a'), "hi"},
  };
  for (const auto& c : cases) {
    auto p = split_reply_to(c.text);
    EXPECT_EQ(p.sender, c.sender) << c.text;
    EXPECT_EQ(p.body, c.body) << c.text;
  }
  auto f = parse_frame_text(frame_text("bob", "two\nlines\n"));
  EXPECT_EQ(f.sender, "bob");
  EXPECT_EQ(f.body, "two\nlines\n");
  EXPECT_EQ(parse_frame_text(frame_text("", "")).body, "");
}

// A body is what `send` would take: anything but line ends, after the
// reply line.
TEST(Protocol, TellsAFrameWithoutABody) {
  struct Case {
    std::string payload;
    bool body;
  } cases[] = {
      {"", false},
      {"\n", false},
      {"\r\n\n", false},
      {"__REPLY_TO__:bob", false},
      {"__REPLY_TO__:bob\n", false},
      {"__REPLY_TO__:bob\n\r\n", false},
      {"__REPLY_TO__:../x\n\n", false},
      {"hi\n", true},
      {" \n", true},
      {"__REPLY_TO__:bob\nhi\n", true},
      {"__REPLY_TO__:\nbody-empty\n", true},
      {"x__REPLY_TO__:bob\n", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(has_body(c.payload), c.body) << c.payload;
    EXPECT_EQ(has_body(c.payload), parse_frame_text(c.payload).body.find_first_not_of("\r\n") !=
                                       std::string::npos)
        << c.payload;
  }
}

TEST(Protocol, ParsesOnlyStrictIpv4SocketAddresses) {
  auto ok = SocketAddress::parse("127.0.0.1:8080");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, SocketAddress::loopback(8080));
  EXPECT_EQ(ok->to_string(), "127.0.0.1:8080");
  EXPECT_EQ(SocketAddress::parse("10.20.30.40:0")->to_string(), "10.20.30.40:0");
  for (const char* bad : {"", "127.0.0.1", "127.0.0.1:", "127.0.0.1:65536", "256.0.0.1:1",
                          "01.0.0.1:1", "1.2.3:4", "1.2.3.4.5:6", "garbage", " 127.0.0.1:1",
                          "127.0.0.1:+1", "127.0.0.1:-1", "127.0.0.1:1 ", "[::1]:80",
                          "127.0.0.1:080"}) {
    EXPECT_FALSE(SocketAddress::parse(bad)) << bad;
  }
}

TEST(Protocol, ConnectingToAPortWithoutListenerFails) {
  auto r = connect_with_timeout(SocketAddress::loopback(testing_support::unused_port()),
                                std::chrono::seconds(2));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ECONNREFUSED);
}

TEST(Protocol, AcceptWithNothingPendingWouldBlock) {
  auto listener = listen_loopback(1);
  ASSERT_TRUE(listener);
  auto r = accept_connection(*listener);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IoError::Kind::WouldBlock);
}

}  // namespace protocol_test
