#include "core/aggregator/aggregator_client.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "core/aggregator/encode.h"
#include "core/aggregator/testing/aggregator_test_util.h"
#include "core/runtime/chan.h"
#include "tests/support/aggregator_listener.h"
#include "tests/support/temp_dir.h"

namespace qx::aggregator_wire {
namespace {

using testsupport::AggregatorListener;

std::span<const uint8_t> B(const std::string& s) {
  return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// A write to a peer that went away must come back as an error, never as a
// signal that ends the process.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override { prev_ = signal(SIGPIPE, SIG_DFL); }
  void TearDown() override { signal(SIGPIPE, prev_); }
  testsupport::TempDir dir_;
  sighandler_t prev_ = SIG_DFL;
};

TEST_F(ClientTest, NewClientChoosesTheTransport) {
  struct Case {
    std::string network, addr;
    bool ok;
    bool packet;
    std::string err;
  };
  const std::string longPath = "/" + std::string(107, 'p');
  const Case cases[] = {
      {"auto", "/some/path", true, false, ""},
      {"auto", "127.0.0.1:8034", true, true, ""},
      {"udp4", "127.0.0.1:8034", true, true, ""},
      {"bogus", kDummyClientAddress, true, true, ""},
      {"tcp", "127.0.0.1:1", false, false, "unsupported network type: tcp"},
      {"auto", "127.0.0.1", false, false, "address 127.0.0.1: missing port in address"},
      {"auto", "::1:80", false, false, "address ::1:80: too many colons in address"},
      {"udp4", "[::1]:80", false, false, ""},
      {"auto", std::string(106, 'q').insert(0, "/"), true, false, ""},  // 107 bytes: fits
      {"auto", longPath, false, false, ""},                              // 108 bytes: refused, never cut
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.network + " " + c.addr);
    auto [cl, err] = NewClient(c.network, c.addr);
    ASSERT_EQ(!err, c.ok) << err.String();
    if (!c.ok) {
      if (!c.err.empty()) {
        EXPECT_EQ(err.String(), c.err);
      }
      continue;
    }
    EXPECT_EQ(cl->IsPacketOriented(), c.packet);
    EXPECT_FALSE(cl->Close());
  }
  auto [cl, err] = NewClient("auto", longPath);
  EXPECT_NE(err.String().find("does not fit a socket address"), std::string::npos) << err.String();
}

TEST_F(ClientTest, UdpSendsEachWriteAsOneDatagramAndNeverConnects) {
  auto l = AggregatorListener::Udp(AggregatorListener::Format::kText);
  auto [c, err] = NewClient("auto", l->Address());
  ASSERT_FALSE(err) << err.String();
  auto r = c->Write(B("hello"));
  ASSERT_FALSE(r.err());
  EXPECT_EQ(*r, 5);
  ASSERT_FALSE(c->Write({}).err());  // the probe's empty datagram
  EXPECT_EQ(l->WaitDatagrams(2), (std::vector<std::string>{"hello", ""}));

  // A connected UDP socket would report the port-unreachable answers of a
  // closed port on a later write; this one keeps sending.
  auto gone = AggregatorListener::Udp();
  const std::string addr = gone->Address();
  gone.reset();
  auto [c2, err2] = NewClient("udp", addr);
  ASSERT_FALSE(err2);
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(c2->Write(B("x")).err()) << i;
  c2->Close();
  EXPECT_TRUE(c2->Write(B("x")).err());
}

TEST_F(ClientTest, UnixConnectsLazilyAndAgainAfterAFailure) {
  const std::string path = dir_.Path("agg.sock");
  auto [c, err] = NewClient("auto", path);
  ASSERT_FALSE(err);
  auto r = c->Write(B("x"));
  ASSERT_TRUE(r.err());
  EXPECT_EQ(r.err().String(), "UnixClient.Write: cannot connect");

  auto l = AggregatorListener::Unix(path);
  EXPECT_EQ(l->Accepted(), 0u);
  ASSERT_FALSE(c->Write({}).err());  // connects, writes nothing
  auto ok = c->Write(B(std::string("\x00\x10\x00\x00" "\x00\x00\x00\x00\x00\x00\x00\x01" "\x00\x00\x00\x02", 16)));
  ASSERT_FALSE(ok.err());
  EXPECT_EQ(*ok, 16);
  ASSERT_EQ(l->WaitDatagrams(1).size(), 1u);
  EXPECT_EQ(l->Accepted(), 1u);

  // The aggregator goes away: the write fails (no SIGPIPE), the connection
  // is dropped, and the next write connects again once it is back.
  l->Stop();
  auto gone = c->Write(B("abc"));
  ASSERT_TRUE(gone.err());
  EXPECT_NE(gone.err().String().find("broken pipe"), std::string::npos) << gone.err().String();
  EXPECT_EQ(c->Write(B("abc")).err().String(), "UnixClient.Write: cannot connect");
  l->Start();
  EXPECT_FALSE(c->Write({}).err());
  EXPECT_EQ(l->WaitAccepted(2), 2u);

  c->Reset();
  EXPECT_FALSE(c->Write({}).err());
  c->Close();
  EXPECT_EQ(c->Write({}).err().String(), "UnixClient.Write: closed");
  c->Reset();
  EXPECT_EQ(c->Write(B("x")).err().String(), "UnixClient.Write: closed");
  EXPECT_TRUE(l->Errors().empty());
}

// The aggregator's socket path swapped for a symbolic link while the agent
// runs: the next connect is refused, saying why, and the listener the link
// points to receives nothing; once the socket is back the client connects
// to it again.
TEST_F(ClientTest, UnixNeverConnectsThroughALinkSwappedInWhileRunning) {
  const std::string path = dir_.Path("agg.sock");
  auto l = AggregatorListener::Unix(path);
  auto thief = AggregatorListener::Unix(dir_.Path("thief.sock"));
  auto [c, err] = NewClient("auto", path);
  ASSERT_FALSE(err);
  const std::string packet("\x00\x10\x00\x00" "\x00\x00\x00\x00\x00\x00\x00\x01" "\x00\x00\x00\x02", 16);
  ASSERT_FALSE(c->Write(B(packet)).err());
  ASSERT_EQ(l->WaitDatagrams(1).size(), 1u);

  l->Stop();  // the aggregator restarts; meanwhile its path becomes a link
  ASSERT_EQ(::symlink(dir_.Path("thief.sock").c_str(), path.c_str()), 0);
  ASSERT_TRUE(c->Write(B(packet)).err());  // the old connection is gone
  for (int i = 0; i < 3; ++i) {
    auto r = c->Write(B(packet));
    ASSERT_TRUE(r.err());
    EXPECT_EQ(r.err().String(), "UnixClient.Write: cannot connect: " + path + " is a symbolic link, not a socket");
  }
  EXPECT_EQ(thief->Accepted(), 0u);
  EXPECT_TRUE(thief->Datagrams().empty());

  ASSERT_EQ(::unlink(path.c_str()), 0);
  l->Start();
  ASSERT_FALSE(c->Write(B(packet)).err());
  EXPECT_EQ(l->WaitDatagrams(2).size(), 2u);
  EXPECT_EQ(thief->Accepted(), 0u);
}

TEST_F(ClientTest, UnixWriteToAStalledAggregatorTimesOut) {
  const std::string path = dir_.Path("stall.sock");
  auto l = AggregatorListener::Unix(path);
  l->PauseReading(true);
  auto [c, err] = UnixClient(path, std::chrono::milliseconds(50));
  ASSERT_FALSE(err);
  std::string packet(kStreamPacketLimit, '\0');
  packet[0] = static_cast<char>(kStreamPacketLimit >> 8);
  packet[1] = static_cast<char>(kStreamPacketLimit & 0xff);
  rt::Error failed;
  int writes = 0;
  // The socket buffers hold a bounded amount; after that the send time-out ends the write.
  while (!failed && writes < 10000) {
    failed = c->Write(B(packet)).err();
    ++writes;
  }
  ASSERT_TRUE(failed) << "no time-out after " << writes << " writes";
  EXPECT_NE(failed.String().find("i/o timeout"), std::string::npos) << failed.String();
  // The stalled connection was dropped; the next write makes a new one.
  EXPECT_FALSE(c->Write({}).err());
  EXPECT_EQ(l->WaitAccepted(2), 2u);
}

// An aggregator that stops accepting: once its backlog is full, a connect
// fails at once rather than waiting out the (here very long) send time-out,
// and the next write connects when it accepts again.
TEST_F(ClientTest, UnixConnectToAListenerThatStoppedAcceptingFailsAtOnce) {
  struct Case {
    const char* what;
    int backlog;
    bool fill;  // the listener's own connections fill the backlog
  };
  const Case cases[] = {
      {"never accepts: one connection waits, the next finds the backlog full", 0, false},
      {"a backlog filled while accepting is paused", 4, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = dir_.Path("hung.sock");
    auto l = AggregatorListener::Unix(path, c.backlog);
    l->PauseAccepting(true);
    if (c.fill) {
      ASSERT_GT(l->FillBacklog(), 0u);
    }
    auto [cl, err] = UnixClient(path, std::chrono::minutes(10));
    ASSERT_FALSE(err);
    if (!c.fill) {
      ASSERT_FALSE(cl->Write({}).err()) << "the one connection the backlog holds";
    }
    cl->Reset();
    // On a task of its own with a generous bound: a connect that waits for
    // room would hold it for the ten minutes of the send time-out.
    auto result = rt::MakeChan<std::string>(1);
    std::thread t([&, client = cl.get()] { result->send(client->Write(B("x")).err().String()); });
    EXPECT_EQ(result->recv_for(std::chrono::seconds(30)), "UnixClient.Write: cannot connect");
    // Closing the listener ends a connect that waits, so the task ends either way.
    l.reset();
    t.join();

    l = AggregatorListener::Unix(path, c.backlog);
    EXPECT_FALSE(cl->Write({}).err()) << "connects again once the aggregator accepts";
    EXPECT_EQ(l->WaitAccepted(1), 1u);
  }
}

TEST_F(ClientTest, DummyKeepsLinesUpToItsBound) {
  auto [c, err] = NewClient("udp", kDummyClientAddress);
  ASSERT_FALSE(err);
  EXPECT_EQ(*c->Write(B("a b 1 g")), 7);
  EXPECT_EQ(*c->Write(B("c d 2 g\n")), 8);
  EXPECT_EQ(DummyClientPayload(), "a b 1 g\nc d 2 g\n");
  const std::string big(kDummyClientPayloadLimit, 'x');
  EXPECT_EQ(*c->Write(B(big)), static_cast<int>(big.size()));  // counted, not kept
  EXPECT_EQ(DummyClientPayload(), "a b 1 g\nc d 2 g\n");
  auto [c2, err2] = NewClient("auto", kDummyClientAddress);
  EXPECT_EQ(DummyClientPayload(), "");  // a new test client starts empty
}

}  // namespace
}  // namespace qx::aggregator_wire
