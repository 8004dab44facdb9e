// A live capture on the loopback interface of a network namespace made for
// the test (unshare -n), while the test talks TCP to itself on 127.0.0.1.
// Needs root; skips with the reason elsewhere.
#include <arpa/inet.h>
#include <dirent.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <numeric>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "agents/proto/tcp/sniffer/tcp_connection_sniffer.h"
#include "agents/proto/tcp/sniffer/testing/sniffer_test_util.h"
#include "tests/support/loopback.h"
#include "tests/support/netns_rerun.h"
#include "tests/support/pcap_writer.h"

// A kernel or device that refuses a fanout join: the test binary wraps
// setsockopt to refuse the join numbered refuseFanoutJoin (1: the first)
// with refuseFanoutErrno, when a test sets them.
static std::atomic<int> refuseFanoutJoin{0};
static std::atomic<int> refuseFanoutErrno{0};
static std::atomic<int> fanoutJoins{0};
extern "C" int setsockopt(int fd, int level, int name, const void* value, socklen_t len) {
  using Fn = int (*)(int, int, int, const void*, socklen_t);
  static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "setsockopt"));
  if (level == SOL_PACKET && name == PACKET_FANOUT && refuseFanoutJoin.load() > 0 &&
      fanoutJoins.fetch_add(1) + 1 == refuseFanoutJoin.load()) {
    errno = refuseFanoutErrno.load();
    return -1;
  }
  return real(fd, level, name, value, len);
}

namespace qx::sniffer {
namespace {

using testutil::Recorded;
using testutil::Recorder;

constexpr const char* kInNamespace = "QX_SNIFFER_TEST_IN_NETNS";
constexpr const char* kTestName = "SnifferLive.LoopbackCaptureInsideANetworkNamespace";

// Sends all of s, or fails the test.
void SendAll(int fd, const std::string& s) {
  ASSERT_EQ(send(fd, s.data(), s.size(), 0), static_cast<ssize_t>(s.size())) << std::strerror(errno);
}
std::string RecvExactly(int fd, size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    const ssize_t k = recv(fd, out.data() + got, n - got, 0);
    if (k <= 0) break;
    got += static_cast<size_t>(k);
  }
  out.resize(got);
  return out;
}

// The loopback device with one server endpoint, 127.0.0.1:port.
Netdevice LoopbackServer(uint16_t port) {
  Netdevice lo;
  lo.Name = "lo";
  lo.IsLoopback = true;
  lo.Binds.push_back(TCPAddr{netaddr::IP{{127, 0, 0, 1}}, port});
  return lo;
}

void LiveCaptureBody() {
  std::string err;
  ASSERT_TRUE(testsupport::BringLoopbackUp(&err)) << "lo: " << err;

  uint16_t port = 0;
  const int server = testsupport::ListenLoopback(4, &port);
  ASSERT_GE(server, 0) << std::strerror(errno);

  const Netdevice lo = LoopbackServer(port);
  auto events = rt::MakeChan<ConnectionState>(64);
  SnifferSettings s;
  s.connectionEvents = events;
  auto rec = Recorder::Make();
  auto [sn, openErr] = NewTcpConnectionSniffer(lo, s, rec->Factory());
  ASSERT_FALSE(openErr) << openErr.String();
  EXPECT_EQ(sn->Filter(), "ip proto \\tcp and ((ip dst host 127.0.0.1 and tcp dst port " + std::to_string(port) +
                              ") or (ip src host 127.0.0.1 and tcp src port " + std::to_string(port) + "))");
  const auto before = GetGlobalStats();
  std::promise<void> ended;
  std::thread capture([&, live = sn] {
    live->Run();
    ended.set_value();
  });

  // Traffic outside the filter never reaches the sniffer.
  uint16_t otherPort = 0;
  const int listenOther = testsupport::ListenLoopback(1, &otherPort);
  ASSERT_GE(listenOther, 0);
  const int other = testsupport::ConnectLoopback(otherPort);
  ASSERT_GE(other, 0);
  SendAll(other, "unrelated");

  const int client = testsupport::ConnectLoopback(port);
  ASSERT_GE(client, 0) << std::strerror(errno);
  const int conn = testsupport::AcceptWithin(server, std::chrono::seconds(10));
  ASSERT_GE(conn, 0);
  SendAll(client, "hello");
  EXPECT_EQ(RecvExactly(conn, 5), "hello");
  SendAll(conn, "world");
  EXPECT_EQ(RecvExactly(client, 5), "world");
  SendAll(client, "bye");
  EXPECT_EQ(RecvExactly(conn, 3), "bye");

  using std::chrono::seconds;
  EXPECT_TRUE(rec->WaitFor(
      [](const std::vector<Recorded>& c) { return c.size() == 1 && c[0].request == "hellobye" && c[0].response == "world"; },
      seconds(20)));
  auto [st, stErr] = sn->GetPacketStats();
  ASSERT_TRUE(st.has_value()) << stErr.String();
  EXPECT_EQ(st->ConnTracked, 1u);
  EXPECT_GE(st->Captured, 8u);  // handshake, three data segments and their ACKs

  close(client);  // the client's FIN ends its direction,
  close(conn);    // the server's the connection
  EXPECT_TRUE(rec->WaitFor([](const std::vector<Recorded>& c) { return c.size() == 1 && c[0].released; }, seconds(20)));
  close(other);
  close(listenOther);
  close(server);

  // The end of another sniffer's capture stops this one.
  testsupport::PcapWriter w;
  w.Add(testsupport::TcpConversation("10.0.0.1", 40000, "10.0.0.2", 9042).Request("x"));
  auto [fileSniffer, fileErr] = NewTcpDumpSniffer(w.Finish(), "10.0.0.2:9042", {}, Recorder::Make()->Factory());
  ASSERT_FALSE(fileErr) << fileErr.String();
  fileSniffer->Run();
  auto done = ended.get_future();
  const bool stopped = done.wait_for(seconds(20)) == std::future_status::ready;
  EXPECT_TRUE(stopped) << "the end of the file capture did not stop the live capture";
  if (!stopped) nukeAllSniffers();
  capture.join();

  auto got = rec->Connections();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].origin.substr(0, 10), "127.0.0.1:");
  EXPECT_EQ(testutil::EventNumbers(testutil::Drain(*events)), (std::vector<int>{1, 4}));
  const auto after = GetGlobalStats();
  EXPECT_GE(after.first - before.first, 8u + 3 * 40u);
  EXPECT_GE(after.second - before.second, 5u + 2 * 40u);
  EXPECT_TRUE(sn->GetPacketStats().err().Is(rt::ErrEOF()));
}

// Runs body in a network namespace of its own: the test reruns itself there.
void InNamespace(const char* testName, void (*body)()) {
  if (std::getenv(kInNamespace) != nullptr) {
    body();
    return;
  }
  if (std::string why = testsupport::NetnsUnavailable(); !why.empty()) GTEST_SKIP() << why;
  auto [status, out] = testsupport::RerunInNetns(kInNamespace, testName);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
}

TEST(SnifferLive, LoopbackCaptureInsideANetworkNamespace) { InNamespace(kTestName, LiveCaptureBody); }

// The fanout groups of this process's packet sockets as the kernel answers
// them (id, type and flags; 0 is no group), one per socket in a group.
std::vector<uint32_t> FanoutGroupsOfThisProcess() {
  std::vector<uint32_t> groups;
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return groups;
  while (const dirent* e = readdir(d)) {
    const int fd = std::atoi(e->d_name);
    uint32_t v = 0;
    socklen_t len = sizeof v;
    if (fd > 2 && getsockopt(fd, SOL_PACKET, PACKET_FANOUT, &v, &len) == 0 && v != 0) groups.push_back(v);
  }
  closedir(d);
  return groups;
}

// Another process allowed to capture tries to join the lanes' group on the
// same device with the same type and flags, in each form the kernel takes:
// every try must fail with ENOSPC (the group is full), leaving the socket a
// plain capture of its own that takes nothing from the lanes.
void ForeignJoinsFail(const std::vector<int>& foreign, uint32_t group, uint16_t lanes) {
  const auto id = static_cast<uint16_t>(group & 0xffff);
  const auto typeFlags = static_cast<uint16_t>(PACKET_FANOUT_HASH | PACKET_FANOUT_FLAG_DEFRAG);
  struct Try {
    const char* how;
    bool sized;
    uint16_t members;
  };
  const Try tries[] = {
      {"id and mode only", false, 0},
      {"with no size", true, 0},
      {"with the group's own size", true, lanes},
  };
  ASSERT_EQ(foreign.size(), std::size(tries));
  for (size_t i = 0; i < std::size(tries); ++i) {
    const Try& t = tries[i];
    int rc = 0;
    if (t.sized) {
      fanout_args args{};
      args.id = id;
      args.type_flags = typeFlags;
      args.max_num_members = t.members;
      rc = setsockopt(foreign[i], SOL_PACKET, PACKET_FANOUT, &args, sizeof args);
    } else {
      const uint32_t arg = uint32_t{id} | (uint32_t{typeFlags} << 16);
      rc = setsockopt(foreign[i], SOL_PACKET, PACKET_FANOUT, &arg, sizeof arg);
    }
    const int err = errno;
    EXPECT_EQ(rc, -1) << t.how << ": another socket joined the lanes' group " << id;
    if (rc == -1) {
      EXPECT_EQ(err, ENOSPC) << t.how << ": " << std::strerror(err);
    }
  }
}

// The sizes of the capture rings this process mapped from the kernel (each
// packet socket's buffer shows in /proc/self/maps as a mapping of the socket).
std::vector<int64_t> CaptureRings() {
  std::vector<int64_t> sizes;
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    if (line.find(" socket:[") == std::string::npos) continue;
    unsigned long long from = 0, to = 0;
    if (std::sscanf(line.c_str(), "%llx-%llx", &from, &to) == 2) sizes.push_back(static_cast<int64_t>(to - from));
  }
  return sizes;
}

// A packet socket capturing everything on `ifname`, as libpcap opens one.
int PacketSocketOn(const char* ifname) {
  const int fd = socket(AF_PACKET, SOCK_RAW, htons(ETH_P_ALL));
  if (fd < 0) return -1;
  sockaddr_ll a{};
  a.sll_family = AF_PACKET;
  a.sll_protocol = htons(ETH_P_ALL);
  a.sll_ifindex = static_cast<int>(if_nametoindex(ifname));
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A capture split into lanes: every connection is seen whole, both
// directions, by exactly one lane; the lanes decode on tasks of their own;
// the statistics add up all lanes; a break stops every lane. The lanes'
// fanout group is closed to other sockets: one that tries to join it with
// the same type fails, and the lanes still get every connection. The lanes'
// kernel buffers share capture-buflen.
void LanesBody() {
  std::string err;
  ASSERT_TRUE(testsupport::BringLoopbackUp(&err)) << "lo: " << err;
  uint16_t port = 0;
  const int server = testsupport::ListenLoopback(64, &port);
  ASSERT_GE(server, 0) << std::strerror(errno);
  const Netdevice lo = LoopbackServer(port);

  auto rec = Recorder::Make();
  std::mutex mu;
  std::set<std::thread::id> makers;  // the tasks that made handlers
  int concurrent = 0;
  TcpConnectionHandlerFactory factory = [base = rec->Factory(), &mu, &makers] {
    std::lock_guard<std::mutex> lk(mu);
    makers.insert(std::this_thread::get_id());
    return base();
  };
  factory.OnConcurrent([&](CaptureProgress) {
    std::lock_guard<std::mutex> lk(mu);
    ++concurrent;
  });
  SnifferSettings s;
  s.captureLanes = 3;
  auto [sn, openErr] = NewTcpConnectionSniffer(lo, s, factory);
  ASSERT_FALSE(openErr) << openErr.String();
  const std::vector<uint32_t> groups = FanoutGroupsOfThisProcess();
  ASSERT_EQ(groups.size(), 3u) << "one fanout group member per lane";
  EXPECT_EQ(std::set<uint32_t>(groups.begin(), groups.end()).size(), 1u) << "the lanes are in one group";
  std::vector<int> foreign;
  for (int i = 0; i < 3; ++i) {
    foreign.push_back(PacketSocketOn("lo"));
    ASSERT_GE(foreign.back(), 0) << std::strerror(errno);
  }
  ForeignJoinsFail(foreign, groups[0], 3);
  const std::vector<int64_t> rings = CaptureRings();
  EXPECT_EQ(rings.size(), 3u) << "one kernel buffer per lane";
  std::thread capture([live = sn] { live->Run(); });

  constexpr int kConnections = 24;
  std::vector<std::pair<int, int>> pairs;  // client, server side
  for (int i = 0; i < kConnections; ++i) {
    const int client = testsupport::ConnectLoopback(port);
    ASSERT_GE(client, 0) << std::strerror(errno);
    const int conn = testsupport::AcceptWithin(server, std::chrono::seconds(10));
    ASSERT_GE(conn, 0);
    pairs.emplace_back(client, conn);
    const std::string n = std::to_string(i);
    SendAll(client, "q" + n);
    EXPECT_EQ(RecvExactly(conn, 1 + n.size()), "q" + n);
    SendAll(conn, "r" + n);
    EXPECT_EQ(RecvExactly(client, 1 + n.size()), "r" + n);
  }
  using std::chrono::seconds;
  const bool all = rec->WaitFor(
      [](const std::vector<Recorded>& c) {
        if (c.size() != kConnections) return false;
        std::set<std::string> seen;
        for (const auto& r : c) {
          if (r.request.empty() || r.response != "r" + r.request.substr(1)) return false;
          seen.insert(r.request);
        }
        return seen.size() == kConnections;
      },
      seconds(20));
  EXPECT_TRUE(all) << "every connection, each seen once with both directions";
  auto [st, stErr] = sn->GetPacketStats();
  ASSERT_TRUE(st.has_value()) << stErr.String();
  EXPECT_EQ(st->ConnTracked, static_cast<uint32_t>(kConnections));
  EXPECT_GE(st->Captured, static_cast<uint32_t>(kConnections * 5));  // handshake and both segments
  {
    std::lock_guard<std::mutex> lk(mu);
    EXPECT_GE(makers.size(), 2u) << "the connections were not shared out between lanes";
    EXPECT_LE(makers.size(), 3u);
    EXPECT_EQ(concurrent, 1);
  }

  nukeAllSniffers();
  capture.join();
  for (auto [client, conn] : pairs) {
    close(client);
    close(conn);
  }
  close(server);
  for (int fd : foreign) close(fd);
  const auto got = rec->Connections();
  EXPECT_EQ(got.size(), static_cast<size_t>(kConnections));
  for (const auto& r : got) EXPECT_TRUE(r.released) << r.request;
  EXPECT_TRUE(sn->GetPacketStats().err().Is(rt::ErrEOF()));
}

TEST(SnifferLive, LanesShareTheConnectionsOut) { InNamespace("SnifferLive.LanesShareTheConnectionsOut", LanesBody); }

// Each lane gets capture-buflen as long as all of them together stay within
// the larger of capture-buflen and 32 MiB; beyond that they share it.
void LaneBuffersBody() {
  std::string err;
  ASSERT_TRUE(testsupport::BringLoopbackUp(&err)) << "lo: " << err;
  const Netdevice lo = LoopbackServer(9042);
  constexpr int64_t kMiB = 1 << 20;
  struct Case {
    int64_t buflen;
    size_t lanes;
    int64_t ring;  // each lane's kernel buffer
  };
  const Case cases[] = {
      {64 << 10, 3, 256 << 10},  // each its own, rounded up to a block by libpcap
      {8 * kMiB, 3, 8 * kMiB},   // the default: each its own
      {16 * kMiB, 4, 8 * kMiB},  // four of 16 MiB exceed 32 MiB: they share 32 MiB
      {64 * kMiB, 3, 21 * kMiB + (256 << 10)},  // a third of 64 MiB, rounded down to a block
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("capture-buflen " + std::to_string(c.buflen) + ", lanes " + std::to_string(c.lanes));
    SnifferSettings s;
    s.inbuflen = c.buflen;
    s.captureLanes = c.lanes;
    auto [sn, openErr] = NewTcpConnectionSniffer(lo, s, Recorder::Make()->Factory());
    ASSERT_FALSE(openErr) << openErr.String();
    const std::vector<int64_t> rings = CaptureRings();
    EXPECT_EQ(rings, std::vector<int64_t>(c.lanes, c.ring));
    EXPECT_LE(std::accumulate(rings.begin(), rings.end(), int64_t{0}), std::max(c.buflen, 32 * kMiB));
    EXPECT_EQ(FanoutGroupsOfThisProcess().size(), c.lanes);
  }
}

TEST(SnifferLive, LaneBuffersStayWithinTheirTotal) { InNamespace("SnifferLive.LaneBuffersStayWithinTheirTotal", LaneBuffersBody); }

// When the lanes cannot make their group, or a join after the first fails
// (another socket may have taken the place: the group would stay open), the
// device is captured by one handle with the whole buffer, in no group, and a
// capture still starts.
void FanoutRefusedBody() {
  std::string err;
  ASSERT_TRUE(testsupport::BringLoopbackUp(&err)) << "lo: " << err;
  const Netdevice lo = LoopbackServer(9042);
  struct Case {
    const char* what;
    int join;  // the join refused
    int errnum;
  };
  const Case cases[] = {
      {"the first join refused", 1, EPERM},
      {"the third join finds the group full", 3, ENOSPC},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fanoutJoins = 0;
    refuseFanoutErrno = c.errnum;
    refuseFanoutJoin = c.join;
    SnifferSettings s;
    s.captureLanes = 4;
    auto [sn, openErr] = NewTcpConnectionSniffer(lo, s, Recorder::Make()->Factory());
    refuseFanoutJoin = 0;
    ASSERT_FALSE(openErr) << openErr.String();
    EXPECT_EQ(fanoutJoins.load(), c.join) << "no join after the refused one";
    const std::vector<int64_t> rings = CaptureRings();
    ASSERT_EQ(rings.size(), 1u);
    EXPECT_EQ(rings[0], s.inbuflen) << "the one handle has the whole buffer";
    EXPECT_TRUE(FanoutGroupsOfThisProcess().empty());
  }
}

TEST(SnifferLive, RefusedFanoutCapturesAlone) { InNamespace("SnifferLive.RefusedFanoutCapturesAlone", FanoutRefusedBody); }

}  // namespace
}  // namespace qx::sniffer
