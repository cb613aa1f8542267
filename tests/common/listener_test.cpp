#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <thread>
#include <vector>

#include "common/listener.h"
#include "common/registry.h"
#include "common/spool.h"
#include "common/vellary/home.h"
#include "support/child.h"
#include "support/listening.h"
#include "support/processes.h"
#include "support/run.h"
#include "support/spool_reads.h"
#include "support/temp_dir.h"

namespace listener_test {

using namespace common;
using namespace std::chrono_literals;
using listener::PerchListener;
using protocol::Clock;
using testing_support::next_frame;
namespace fs = std::filesystem;

// The record of a perch whose poll is `pid`.
std::string record_of(uint32_t pid) {
  return R"({"vell_id":"p","started":"2026-01-01 00:00:00 PST","mode":"listen","pid":)" +
         std::to_string(pid) +
         R"(,"session_id":"s1","state":"listener","custom":{"kept":[1,2]},"parent_pid":7})";
}
const std::string LISTENER_RECORD = record_of(static_cast<uint32_t>(::getpid()));
constexpr const char* RECORD_BUSY =
    R"({"vell_id":"p","started":"2026-01-01 00:00:00 PST","mode":"listen","pid":"BUSY",)"
    R"("session_id":"s1","state":"listener","custom":{"kept":[1,2]},"parent_pid":7})";

class Listener : public ::testing::Test {
 protected:
  testing_support::FreshHome tmp;
  fs::path dir = vellary::vellary_dir();

  PerchListener bind(const std::string& id = "p", std::chrono::milliseconds timeout = 500ms) {
    auto l = listener::bind_perch_listener(id, timeout);
    EXPECT_TRUE(l) << l.error();
    return std::move(*l);
  }
};

// A child that connects to `address`, writes one frame and holds its end
// until the listener closes it, as every sender of ours does (a listener
// takes a frame only from a sender it can still see): status 0 once the
// frame was taken. With `written`, it writes a byte there once the frame
// is sent.
testing_support::Child send_frame(const protocol::SocketAddress& address, const std::string& sender,
                 const std::string& body, int written = -1) {
  return testing_support::Child::fork([=] {
    auto conn = protocol::connect_with_timeout(address, 2s);
    if (!conn) return 1;
    if (!protocol::write_message(*conn, sender, body)) return 2;
    if (written >= 0 && ::write(written, "w", 1) != 1) return 3;
    protocol::WaitBudget receipt(60s);
    return protocol::await_receipt(*conn, receipt) == protocol::Receipt::Taken ? 0 : 4;
  });
}

// Waits until `n` senders have written their frames on `pipe_read`.
void wait_written(int pipe_read, int n) {
  char byte = 0;
  for (int i = 0; i < n; ++i) ASSERT_EQ(::read(pipe_read, &byte, 1), 1);
}

TEST_F(Listener, BindingRegistersTheLoopbackAddressAndThisProcess) {
  auto l = bind("p", 1500ms);
  EXPECT_EQ(l.id(), "p");
  EXPECT_EQ(l.dir(), dir);
  EXPECT_EQ(l.info_path(), dir / "p" / "info.json");
  EXPECT_EQ(l.accept_timeout_ms, 1500u);
  EXPECT_FALSE(l.released);
  EXPECT_NE(l.address().port, 0);
  EXPECT_EQ(registry::lookup_address("p", dir), "127.0.0.1:" + std::to_string(l.address().port));
  EXPECT_EQ(registry::lookup_pid("p", dir), static_cast<uint32_t>(::getpid()));
  EXPECT_FALSE(fs::exists(l.info_path()));
}

TEST_F(Listener, RefusesAnInvalidId) {
  auto l = listener::bind_perch_listener("../x", 500ms);
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error(), "Invalid perch id: ../x");
}

TEST_F(Listener, WithoutPeerEveryWaitEndsEmpty) {
  struct Case {
    std::chrono::milliseconds accept_timeout, deadline;
  } cases[] = {{500ms, 100ms}, {500ms, -50ms}, {150ms, 60s}, {0ms, 60s}};
  auto l = bind();
  for (const auto& c : cases) {
    l.accept_timeout_ms = static_cast<uint32_t>(c.accept_timeout.count());
    EXPECT_EQ(listener::accept_blocking_until(l, Clock::now() + c.deadline), std::nullopt);
  }
}

// The kernel's word on a connection's far end, asked both ways: ours while
// its socket is open; nobody's once it has closed (the remnant that waits
// out its time keeps no owner) or for an address no socket has.
TEST_F(Listener, APeerIsOursOnlyWhileItsSocketIsOpen) {
  auto pair = testing_support::loopback_pair();
  auto local = protocol::local_address(pair.server);
  auto peer = protocol::local_address(pair.client);
  ASSERT_TRUE(local && peer);
  fd::Fd netlink(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  ASSERT_TRUE(netlink);
  uint32_t seq = 0;
  auto owner_both_ways = [&](const protocol::SocketAddress& far) {
    auto diag = listener::peer_owner_by_diag(netlink.get(), ++seq, *local, far);
    auto proc = listener::peer_owner_by_proc(*local, far);
    EXPECT_TRUE(proc) << proc.error().message();
    // The diagnostics say ENOENT where no socket is.
    std::optional<uid_t> by_diag = diag ? *diag : std::nullopt;
    if (!diag) {
      EXPECT_EQ(diag.error(), std::errc::no_such_file_or_directory);
    }
    EXPECT_EQ(by_diag, proc.value_or(std::nullopt));
    return by_diag;
  };
  EXPECT_EQ(owner_both_ways(*peer), ::geteuid());
  listener::PeerCheck check;
  EXPECT_TRUE(check.is_own_user(*local, *peer));
  // The server's own end is no peer of itself, and no socket has this port.
  EXPECT_EQ(owner_both_ways(*local), std::nullopt);
  EXPECT_EQ(owner_both_ways(protocol::SocketAddress::loopback(testing_support::unused_port())),
            std::nullopt);
  // Closed, it passes through states that still have their owner until the
  // close is acknowledged; then both ways find none.
  pair.client.close();
  EXPECT_TRUE(testing_support::eventually([&] {
    auto diag = listener::peer_owner_by_diag(netlink.get(), ++seq, *local, *peer);
    auto proc = listener::peer_owner_by_proc(*local, *peer);
    return diag && !*diag && proc && !*proc;
  }));
  EXPECT_EQ(owner_both_ways(*peer), std::nullopt);
  EXPECT_FALSE(check.is_own_user(*local, *peer));
}

// An IPv6 socket of ours that reached the IPv4 listener at ::ffff:127.0.0.1
// is ours too: the kernel names it in its IPv6 form, both ways.
TEST_F(Listener, AnIpv6SocketAtTheMappedAddressIsOurs) {
  auto server = protocol::listen_loopback(1);
  ASSERT_TRUE(server);
  auto local = protocol::local_address(*server);
  ASSERT_TRUE(local);
  fd::Fd client(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(client);
  sockaddr_in6 to{};
  to.sin6_family = AF_INET6;
  to.sin6_port = htons(local->port);
  ASSERT_EQ(::inet_pton(AF_INET6, "::ffff:127.0.0.1", &to.sin6_addr), 1);
  ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  protocol::SocketAddress peer;
  std::optional<protocol::Socket> accepted;
  ASSERT_TRUE(testing_support::eventually([&] {
    auto a = protocol::accept_connection(*server, &peer);
    if (a) accepted = std::move(*a);
    return accepted.has_value();
  }));
  fd::Fd netlink(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  ASSERT_TRUE(netlink);
  auto diag = listener::peer_owner_by_diag(netlink.get(), 1, *local, peer);
  ASSERT_TRUE(diag) << diag.error().message();
  EXPECT_EQ(*diag, ::geteuid());
  auto proc = listener::peer_owner_by_proc(*local, peer, "/proc/net/tcp6", true);
  ASSERT_TRUE(proc) << proc.error().message();
  EXPECT_EQ(*proc, ::geteuid());
  listener::PeerCheck check;
  EXPECT_TRUE(check.is_own_user(*local, peer));
}

TEST_F(Listener, ReturnsTheFrameAsSent) {
  auto l = bind();
  auto peer = send_frame(l.address(), "alice", "hi");
  EXPECT_EQ(next_frame(l), "__REPLY_TO__:alice\nhi\n");
  EXPECT_EQ(peer.wait_status(), 0);
}

TEST_F(Listener, ABadPeerCostsOneEmptyWait) {
  auto l = bind();
  testing_support::Child bad_peers[] = {
      testing_support::Child::fork([&] { return protocol::connect_with_timeout(l.address(), 2s) ? 0 : 1; }),
      testing_support::Child::fork([&] {
        auto c = protocol::connect_with_timeout(l.address(), 2s);
        const char oversized[] = {0x01, 0x00, 0x00, 0x01};
        return c && ::send(c->get(), oversized, 4, MSG_NOSIGNAL) == 4 ? 0 : 1;
      }),
  };
  for (auto& p : bad_peers) {
    ASSERT_EQ(p.wait_status(), 0);
    EXPECT_EQ(listener::accept_blocking_until(l, Clock::now() + 10s), std::nullopt);
  }
  auto good = send_frame(l.address(), "", "after");
  EXPECT_EQ(next_frame(l), "after\n");
  EXPECT_EQ(good.wait_status(), 0);
}

// A frame without a body, a message `send` refuses, is refused as a bad
// frame is: its sender's connection is reset, and nothing is handed out,
// nor spooled when the listener is dropped with it waiting.
TEST_F(Listener, AFrameWithoutABodyIsRefused) {
  const std::string payloads[] = {"", "\n", "\r\n\n", "__REPLY_TO__:bob\n",
                                  "__REPLY_TO__:bob\n\n"};
  auto raw_send = [](const protocol::SocketAddress& address, const std::string& payload) {
    auto conn = protocol::connect_with_timeout(address, 2s);
    EXPECT_TRUE(conn);
    auto n = static_cast<uint32_t>(payload.size());
    std::string frame{static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                      static_cast<char>(n >> 8), static_cast<char>(n)};
    frame += payload;
    EXPECT_EQ(::send(conn->get(), frame.data(), frame.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(frame.size()));
    return std::move(*conn);
  };
  for (bool dropped : {false, true}) {
    for (const auto& payload : payloads) {
      SCOPED_TRACE(testing::Message() << (dropped ? "dropped with it: " : "listening: ")
                                      << testing::PrintToString(payload));
      auto l = std::make_unique<PerchListener>(bind());
      auto conn = raw_send(l->address(), payload);
      std::future<std::optional<std::string>> caught;
      if (dropped) {
        l.reset();
      } else {
        caught = testing_support::catch_frame(*l);
      }
      protocol::WaitBudget receipt(10s);
      EXPECT_EQ(protocol::await_receipt(conn, receipt), protocol::Receipt::Refused);
      if (dropped) {
        auto rows = testing_support::drain_texts("p", dir);
        ASSERT_TRUE(rows);
        EXPECT_TRUE(rows->empty());
        continue;
      }
      // The first frame handed out is the one sent after it.
      auto good = protocol::connect_with_timeout(l->address(), 2s);
      ASSERT_TRUE(good);
      ASSERT_TRUE(protocol::write_message(*good, "", "after"));
      EXPECT_EQ(caught.get(), "after\n");
    }
  }
}

TEST_F(Listener, ASilentPeerDoesNotStopTheNextFrame) {
  auto l = bind();
  int connected[2], release[2];
  ASSERT_EQ(::pipe(connected), 0);
  ASSERT_EQ(::pipe(release), 0);
  auto silent = testing_support::Child::fork([&] {
    ::close(release[1]);
    auto c = protocol::connect_with_timeout(l.address(), 2s);
    if (!c || ::write(connected[1], "c", 1) != 1) return 1;
    char x;
    (void)::read(release[0], &x, 1);  // hold the connection, send nothing
    return 0;
  });
  ::close(release[0]);
  char x;
  ASSERT_EQ(::read(connected[0], &x, 1), 1);
  auto talker = send_frame(l.address(), "bob", "next");
  EXPECT_EQ(next_frame(l), "__REPLY_TO__:bob\nnext\n");
  ::close(release[1]);
  EXPECT_EQ(silent.wait_status(), 0);
  EXPECT_EQ(talker.wait_status(), 0);
  ::close(connected[0]);
  ::close(connected[1]);
}

TEST_F(Listener, DroppingUnregistersAndMarksOnlyThePid) {
  testing_support::write_file(dir / "p" / "info.json", LISTENER_RECORD);
  { auto l = bind(); }
  EXPECT_EQ(registry::lookup_address("p", dir), std::nullopt);
  EXPECT_EQ(testing_support::read_file(dir / "p" / "info.json"), RECORD_BUSY);
  // A record that names another process (a newer poll, a setup) stays as it is.
  for (uint32_t other : {uint32_t{4242}, static_cast<uint32_t>(::getpid()) + 1}) {
    testing_support::write_file(dir / "p" / "info.json", record_of(other));
    { auto l = bind(); }
    EXPECT_EQ(testing_support::read_file(dir / "p" / "info.json"), record_of(other));
  }
}

TEST_F(Listener, DroppingLeavesAMissingOrInvalidRecordAlone) {
  const char* invalid[] = {"not json", R"({"vell_id":"p"})", R"({"pid":1})"};
  { auto l = bind(); }
  EXPECT_FALSE(fs::exists(dir / "p" / "info.json"));
  for (const char* text : invalid) {
    testing_support::write_file(dir / "p" / "info.json", text);
    { auto l = bind(); }
    EXPECT_EQ(registry::lookup_address("p", dir), std::nullopt);
    EXPECT_EQ(testing_support::read_file(dir / "p" / "info.json"), text);
  }
}

TEST_F(Listener, AReleasedListenerLeavesRowAndRecord) {
  testing_support::write_file(dir / "p" / "info.json", LISTENER_RECORD);
  std::string address;
  {
    auto l = bind();
    l.released = true;
    address = l.address().to_string();
  }
  EXPECT_EQ(registry::lookup_address("p", dir), address);
  EXPECT_EQ(testing_support::read_file(dir / "p" / "info.json"), LISTENER_RECORD);
}

TEST_F(Listener, DroppingAnOlderListenerKeepsTheNewerRow) {
  auto older = std::make_unique<PerchListener>(bind());
  auto newer = bind();
  older.reset();
  EXPECT_EQ(registry::lookup_address("p", dir), newer.address().to_string());
}

// The card beside the perch follows the row: written on bind, withdrawn on
// drop, left by a released listener, and a newer listener's card survives
// the older's drop.
TEST_F(Listener, TheCardFollowsTheRegistryRow) {
  const auto self = static_cast<uint32_t>(::getpid());
  fs::create_directories(dir / "p");
  auto card = [&] { return registry::read_card("p", dir); };
  {
    auto l = bind();
    ASSERT_TRUE(card());
    EXPECT_EQ(card()->address, l.address().to_string());
    EXPECT_EQ(card()->pid, self);
  }
  EXPECT_EQ(card(), std::nullopt);
  EXPECT_FALSE(fs::exists(dir / "p" / registry::CARD_FILE));
  std::string kept;
  {
    auto l = bind();
    l.released = true;
    kept = l.address().to_string();
  }
  ASSERT_TRUE(card());
  EXPECT_EQ(card()->address, kept);

  auto older = std::make_unique<PerchListener>(bind());
  auto newer = bind();
  older.reset();
  ASSERT_TRUE(card());
  EXPECT_EQ(card()->address, newer.address().to_string());
  // No temporary of the card is left behind.
  for (const auto& e : fs::directory_iterator(dir / "p")) {
    EXPECT_FALSE(e.path().filename().string().ends_with(".tmp")) << e.path();
  }
}

TEST_F(Listener, FramesLeftInTheBacklogAreSpooledWhenDropped) {
  constexpr int SENDERS = 12;
  std::set<std::string> expected;
  std::optional<std::string> taken;
  std::vector<testing_support::Child> senders;
  int written[2];
  ASSERT_EQ(::pipe(written), 0);
  {
    auto l = bind();
    for (int i = 0; i < SENDERS; ++i) {
      std::string sender = i % 3 == 0 ? "" : "s" + std::to_string(i);
      std::string body = "m" + std::to_string(i) + "\nline two";
      expected.insert(spool::drain_text(sender, body));
      senders.push_back(send_frame(l.address(), sender, body, written[1]));
    }
    wait_written(written[0], SENDERS);
    // A once-mode poll takes one frame and then drops its listener.
    taken = next_frame(l);
    ASSERT_TRUE(taken);
  }
  for (int fd : written) ::close(fd);
  // Each sender has its receipt: the one taken, and the spooled ones.
  for (auto& p : senders) EXPECT_EQ(p.wait_status(), 0);
  auto parts = protocol::parse_frame_text(*taken);
  std::set<std::string> got{spool::drain_text(parts.sender, parts.body)};
  auto rows = testing_support::drain_texts("p", dir);
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->size(), size_t{SENDERS - 1});
  got.insert(rows->begin(), rows->end());
  EXPECT_EQ(got, expected);
}

// Spooling can take longer than the drop's grace (a loaded disk, a writer
// holding the spool): the frames queued behind the first are already sent,
// by senders that wait for their receipts, and are spooled all the same.
TEST_F(Listener, FramesQueuedBehindASlowSpoolAreSpooledToo) {
  constexpr int SENDERS = 6;
  auto l = std::make_unique<PerchListener>(bind());
  std::vector<testing_support::Child> senders;
  int written[2];
  ASSERT_EQ(::pipe(written), 0);
  for (int i = 0; i < SENDERS; ++i) {
    senders.push_back(send_frame(l->address(), "s", "queued " + std::to_string(i), written[1]));
  }
  wait_written(written[0], SENDERS);
  for (int fd : written) ::close(fd);
  auto db = spool::open_spool("p", dir);
  ASSERT_TRUE(db);
  std::optional<sqlite::Transaction> writer;
  {
    auto tx = sqlite::Transaction::immediate(*db);
    ASSERT_TRUE(tx);
    writer.emplace(std::move(*tx));
  }
  // Held for three graces, well within SQLite's busy wait.
  std::thread release([&] {
    std::this_thread::sleep_for(3 * listener::DROP_GRACE);
    writer.reset();
  });
  l.reset();
  release.join();
  auto rows = testing_support::drain_texts("p", dir);
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->size(), size_t{SENDERS});
  for (auto& p : senders) EXPECT_EQ(p.wait_status(), 0);
}

TEST_F(Listener, ABacklogFrameThatCannotBeSpooledIsNamedAndRefused) {
  fs::create_directories(dir / "p" / "spool.db");  // a folder where the database belongs
  auto l = std::make_unique<PerchListener>(bind());
  int written[2];
  ASSERT_EQ(::pipe(written), 0);
  auto sender = testing_support::Child::fork([address = l->address(), written] {
    ::close(written[0]);
    auto conn = protocol::connect_with_timeout(address, 2s);
    if (!conn || !protocol::write_message(*conn, "s", "unspoolable")) return 9;
    if (::write(written[1], "w", 1) != 1) return 8;
    protocol::WaitBudget receipt(10s);
    return static_cast<int>(protocol::await_receipt(*conn, receipt));
  });
  ::close(written[1]);
  char byte = 0;
  // Connected and written, waiting in the backlog (or nothing: the sender gave up).
  ASSERT_EQ(::read(written[0], &byte, 1), 1) << sender.wait_status();
  ::close(written[0]);
  auto err_file = tmp.path() / "stderr";
  int saved = ::dup(2);
  int to = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(to, 2);
  l.reset();
  ::dup2(saved, 2);
  ::close(to);
  ::close(saved);
  auto err = testing_support::read_file(err_file);
  EXPECT_TRUE(err.starts_with("WARNING: a message from \"s\" to p was not spooled: ")) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_EQ(sender.wait_status(), static_cast<int>(protocol::Receipt::Refused));
}

// A listener killed somewhere on a frame's road: its sender counts the frame
// delivered only when the listener confirmed it; a frame still in the
// backlog, or taken in and not yet confirmed, is refused by the reset.
TEST_F(Listener, OnlyAConfirmationIsTheSendersReceipt) {
  enum class Until { Backlog, Taken, Confirmed };
  struct Case {
    const char* name;
    Until until;
    protocol::Receipt receipt;
  };
  const Case cases[] = {
      {"in the backlog", Until::Backlog, protocol::Receipt::Refused},
      {"taken, not confirmed", Until::Taken, protocol::Receipt::Refused},
      {"confirmed", Until::Confirmed, protocol::Receipt::Taken},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int ports[2], written[2];
    ASSERT_EQ(::pipe(ports), 0);
    ASSERT_EQ(::pipe(written), 0);
    auto listening = testing_support::Child::fork([&] {
      auto l = listener::bind_perch_listener("p", 500ms);
      if (!l) return 1;
      uint16_t port = l->address().port;
      char byte;
      if (::write(ports[1], &port, sizeof port) != sizeof port || ::read(written[0], &byte, 1) != 1) {
        return 2;
      }
      if (c.until != Until::Backlog) {
        auto frame = listener::take_frame_until(*l, Clock::now() + 10s);
        if (!frame) return 3;
        if (c.until == Until::Confirmed) frame->confirm();
      }
      ::raise(SIGKILL);  // no destructor runs: the system closes what is open
      return 4;
    });
    uint16_t port = 0;
    ASSERT_EQ(::read(ports[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
    auto conn = protocol::connect_with_timeout(protocol::SocketAddress::loopback(port), 2s);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(protocol::write_message(*conn, "s", "on the road"));
    ASSERT_EQ(::write(written[1], "w", 1), 1);
    protocol::WaitBudget receipt(10s);
    EXPECT_EQ(protocol::await_receipt(*conn, receipt), c.receipt);
    EXPECT_EQ(listening.wait_status(), 128 + SIGKILL);
    for (int fd : {ports[0], ports[1], written[0], written[1]}) ::close(fd);
  }
}

}  // namespace listener_test
