#include "agents/proto/pcap/pcap.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/runtime/fault.h"
#include "tests/support/netns_rerun.h"
#include "tests/support/paths.h"
#include "tests/support/pcap_writer.h"
#include "tests/support/sanitizers.h"
#include "tests/support/temp_dir.h"

// libpcap answers activation with a warning only on unusual devices, so the
// test binary wraps pcap_activate: it activates for real and, when a test
// asks for it, turns the success into the warning it names.
static std::atomic<int> injectActivateAnswer{0};
extern "C" int pcap_activate(pcap_t* p) {
  using Fn = int (*)(pcap_t*);
  static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "pcap_activate"));
  int rc = real(p);
  int injected = injectActivateAnswer.exchange(0);
  return rc == 0 && injected != 0 ? injected : rc;
}

// A kernel older than the fanout group's size takes only the 4-byte form of
// PACKET_FANOUT and refuses the larger one with EINVAL: the test binary wraps
// setsockopt to answer so when a test asks for it.
static std::atomic<bool> fanoutWithoutSize{false};
extern "C" int setsockopt(int fd, int level, int name, const void* value, socklen_t len) {
  using Fn = int (*)(int, int, int, const void*, socklen_t);
  static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "setsockopt"));
  if (fanoutWithoutSize.load() && level == SOL_PACKET && name == PACKET_FANOUT && len != sizeof(uint32_t)) {
    errno = EINVAL;
    return -1;
  }
  return real(fd, level, name, value, len);
}

namespace qx::pcap {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::UnorderedElementsAre;
using testsupport::FrameOptions;
using testsupport::HexBytes;
using testsupport::PcapWriter;
using testsupport::TcpConversation;
using testsupport::TcpSegment;

// What a loop delivered to its callback.
struct Seen {
  int packets = 0;
  uint64_t payloadBytes = 0;
  std::vector<std::string> payloads;
  std::vector<uint32_t> seqs;
  std::vector<const pkt::TcpPacket*> records;
};

// Runs the whole file through the allocation-free loop.
Seen LoopAll(Pcap& h, int count = 0, std::function<bool(const Seen&)> stop = nullptr) {
  Seen seen;
  auto cb = [&](pkt::TcpPacket& p) {
    seen.packets++;
    seen.payloadBytes += p.Payload.size();
    seen.payloads.emplace_back(p.Payload.begin(), p.Payload.end());
    seen.seqs.push_back(p.Seq);
    seen.records.push_back(&p);
    return stop ? stop(seen) : false;
  };
  h.LoopWithCallbackAllocless(count, PacketCallback::Of(cb));
  return seen;
}

PcapPtr Open(const std::string& path) {
  auto [h, err] = OpenOffline(path);
  EXPECT_FALSE(err) << err.String();
  return h;
}

// ---- real captures ----------------------------------------------------------------

struct Capture {
  const char* file;
  int32_t dlt;
  uint32_t packets;
  uint64_t payloadBytes;  // sum of the TCP payload lengths as tcpdump reports them
};

void PrintTo(const Capture& c, std::ostream* os) { *os << c.file; }

class RealCaptures : public ::testing::TestWithParam<Capture> {};

TEST_P(RealCaptures, DecodeWithoutFailures) {
  const Capture& c = GetParam();
  PcapPtr h = Open(testsupport::Testdata(c.file));
  ASSERT_TRUE(h);
  EXPECT_EQ(h->Datalink(), c.dlt);
  EXPECT_EQ(h->DatalinkType(), c.dlt);
  EXPECT_GT(h->Snaplen, 0);
  Seen seen = LoopAll(*h);
  stat::Stat counters = h->Counters();
  EXPECT_THAT(counters.DecodeErr, IsEmpty());
  EXPECT_EQ(counters.Captured, c.packets);
  EXPECT_EQ(seen.packets, static_cast<int>(c.packets));
  EXPECT_EQ(seen.payloadBytes, c.payloadBytes);
  h->Close();
}

INSTANTIATE_TEST_SUITE_P(
    Testdata, RealCaptures,
    ::testing::Values(Capture{"cqltrace-v3-load.pcap", 1, 13958, 897331},
                      Capture{"cqltrace-v3-simple.pcap", 1, 108, 38342},
                      Capture{"ndpi-v4-session.pcap", 1, 286, 107108},
                      Capture{"ndpi-v4-v5-handshakes.pcap", 1, 20, 332},
                      Capture{"packetbeat-v4-compressed.pcap", 0, 72, 18157},
                      Capture{"packetbeat-v4-create-index.pcap", 0, 10, 3027},
                      Capture{"packetbeat-v4-create-keyspace.pcap", 0, 7, 786},
                      Capture{"packetbeat-v4-create-table.pcap", 0, 10, 2991},
                      Capture{"packetbeat-v4-insert.pcap", 0, 2, 119},
                      Capture{"packetbeat-v4-mixed-frame.pcap", 0, 313, 91160},
                      Capture{"packetbeat-v4-select-via-index.pcap", 0, 2, 170},
                      Capture{"packetbeat-v4-select.pcap", 0, 2, 148},
                      Capture{"packetbeat-v4-trace-err.pcap", 0, 2, 117}),
    [](const ::testing::TestParamInfo<Capture>& i) {
      std::string n = i.param.file;
      n = n.substr(0, n.find('.'));
      for (char& ch : n)
        if (ch == '-') ch = '_';
      return n;
    });

TEST(RealCapture, FirstPacketsOfASession) {
  PcapPtr h = Open(testsupport::Testdata("packetbeat-v4-select.pcap"));
  std::vector<std::string> ends;
  auto cb = [&](pkt::TcpPacket& p) {
    ends.push_back(p.GetSrc() + ">" + p.GetDst() + " " + std::to_string(p.Seq) + " " + std::to_string(p.AckSeq) +
                   " " + std::to_string(p.Payload.size()));
    return false;
  };
  h->LoopWithCallbackAllocless(0, PacketCallback::Of(cb));
  // As tcpdump -S shows them.
  EXPECT_THAT(ends, ElementsAre("127.0.0.1:52465>127.0.0.1:9042 40401713 163929057 50",
                                "127.0.0.1:9042>127.0.0.1:52465 163929057 40401763 98"));
}

// ---- written captures ------------------------------------------------------------

// The idle callback runs once everything read so far was handed on, and when
// the loop ends: a count and a break from the packet callback still end the
// loop.
TEST(Loop, IdleCallbackRunsWhenCaughtUpAndWhenBusy) {
  PcapWriter w(DLT_EN10MB);
  TcpConversation c("10.0.0.1", 40000, "10.0.0.2", 9042);
  for (int i = 0; i < 10; ++i) w.Add(c.Request("r" + std::to_string(i)));
  const std::string path = w.Finish();
  struct Case {
    const char* name;
    int count;
    int stopAt;  // the packet callback answers true at this packet (0: never)
    int wantPackets;
  };
  for (const Case& k : {Case{"whole file", 0, 0, 10}, Case{"count", 4, 0, 4}, Case{"stopped", 0, 3, 3}}) {
    PcapPtr h = Open(path);
    int packets = 0, idles = 0, packetsAtFirstIdle = -1;
    auto cb = [&](pkt::TcpPacket&) { return ++packets == k.stopAt; };
    h->LoopWithCallbackAllocless(k.count, PacketCallback::Of(cb), [&] {
      if (idles++ == 0) packetsAtFirstIdle = packets;
    });
    EXPECT_EQ(packets, k.wantPackets) << k.name;
    // A short file is read in one step; the packets it read are handed on
    // before the loop ends, also when the callback broke it.
    EXPECT_GE(idles, 1) << k.name;
    EXPECT_EQ(packetsAtFirstIdle, k.wantPackets) << k.name;
  }
  // A longer one with a callback slower than the reading, which stays ahead
  // of it: the idle callback still runs at least every kIdleEvery packets.
  {
    PcapWriter big(DLT_EN10MB);
    TcpConversation c2("10.0.0.1", 40001, "10.0.0.2", 9042);
    const int total = Pcap::kIdleEvery * 2 + 10;
    for (int i = 0; i < total; ++i) big.Add(c2.Request("x"));
    PcapPtr h = Open(big.Finish());
    int packets = 0;
    std::vector<int> atIdle;
    auto cb = [&](pkt::TcpPacket&) {
      ++packets;
      const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(2);
      while (std::chrono::steady_clock::now() < until) {
      }
      return false;
    };
    h->LoopWithCallbackAllocless(0, PacketCallback::Of(cb), [&] { atIdle.push_back(packets); });
    EXPECT_EQ(packets, total);
    ASSERT_GE(atIdle.size(), 3u);
    int before = 0;
    for (int at : atIdle) {
      EXPECT_LE(at - before, Pcap::kIdleEvery) << "idle at " << testing::PrintToString(atIdle);
      before = at;
    }
    EXPECT_EQ(atIdle.back(), total);
  }
  // An exception from the idle callback ends the loop and comes out of it.
  PcapPtr h = Open(path);
  auto cb = [](pkt::TcpPacket&) { return false; };
  EXPECT_THROW(h->LoopWithCallbackAllocless(0, PacketCallback::Of(cb), [] { throw std::runtime_error("idle"); }),
               std::runtime_error);
}

// A capture read from a pipe may wait for its writer between two packets;
// what the packets before the wait made must not be held back meanwhile, so
// there the idle callback runs after every packet.
TEST(Loop, CaptureFromAPipeIsHandedOnPacketByPacket) {
  auto capture = [](int packets) {
    PcapWriter w(DLT_EN10MB);
    TcpConversation c("10.0.0.1", 40000, "10.0.0.2", 9042);
    for (int i = 0; i < packets; ++i) w.Add(c.Request("r" + std::to_string(i)));
    std::ifstream in(w.Finish(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  const std::string two = capture(2), three = capture(3);
  ASSERT_EQ(three.compare(0, two.size(), two), 0) << "the longer capture extends the shorter";

  testsupport::TempDir dir("qx-pipe");
  const std::string fifo = dir.Path("capture");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::promise<void> handedOn;
  std::thread writer([&, done = handedOn.get_future()] {
    const int fd = ::open(fifo.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::write(fd, two.data(), two.size()), static_cast<ssize_t>(two.size()));
    // The third packet only once the first two were handed on.
    if (done.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << "the packets read were held back while the pipe waited";
    }
    const std::string rest = three.substr(two.size());
    EXPECT_EQ(::write(fd, rest.data(), rest.size()), static_cast<ssize_t>(rest.size()));
    ::close(fd);
  });
  PcapPtr h = Open(fifo);
  int packets = 0;
  bool signalled = false;
  auto cb = [&](pkt::TcpPacket&) {
    ++packets;
    return false;
  };
  h->LoopWithCallbackAllocless(0, PacketCallback::Of(cb), [&] {
    if (packets == 2 && !signalled) {
      signalled = true;
      handedOn.set_value();
    }
  });
  writer.join();
  EXPECT_EQ(packets, 3);
  EXPECT_TRUE(signalled);
}

TEST(Loop, FailedFramesAreCountedAndSkipped) {
  PcapWriter w(DLT_EN10MB);
  TcpConversation c("10.0.0.1", 40000, "10.0.0.2", 9042);
  w.Add(c.Request("first"));
  // ARP: an Ethernet type the decoder does not take.
  w.AddFrame(HexBytes("ffffffffffff 020000000001 0806 0001080006040001"));
  // Snapped: 60 bytes captured of a 1000-byte frame.
  std::vector<uint8_t> big = testsupport::Frame(c.Request(std::string(900, 'x')), DLT_EN10MB);
  w.AddFrame(std::span<const uint8_t>(big.data(), 60), 1700000000LL * 1000000, static_cast<uint32_t>(big.size()));
  // An IPv4 total length that promises more than the frame holds.
  std::vector<uint8_t> lying = testsupport::Frame(c.Request("abc"), DLT_EN10MB);
  lying[17] += 10;
  w.AddFrame(lying);
  w.Add(TcpSegment().From("2001:db8::1", 40001).To("2001:db8::2", 9042).Data("second"));
  PcapPtr h = Open(w.Finish());

  Seen seen = LoopAll(*h);
  EXPECT_THAT(seen.payloads, ElementsAre("first", "second"));
  stat::Stat s = h->Counters();
  EXPECT_EQ(s.Captured, 5u);
  EXPECT_THAT(s.DecodeErr, UnorderedElementsAre(std::pair<const std::string, uint32_t>("eth", 1),
                                                std::pair<const std::string, uint32_t>("short", 1),
                                                std::pair<const std::string, uint32_t>("inv4", 1)));
  // The same counts by counter name, every counter of the handle listed.
  const counters::Snapshot named = h->CountersSnapshot();
  EXPECT_EQ(named.Values().size(), PcapCounters::Names().size());
  EXPECT_EQ(named.Get("captured"), 5u);
  EXPECT_EQ(named.Get("decode_err_eth"), 1u);
  EXPECT_EQ(named.Get("decode_err_short"), 1u);
  EXPECT_EQ(named.Get("decode_err_inv4"), 1u);
  EXPECT_EQ(named.Get("decode_err_invip4"), 0u);
}

// A read that fails ends the loop with libpcap's error, after the frames
// before it; a file read to its end leaves no error.
TEST(Loop, AFailedReadEndsTheLoopWithItsError) {
  PcapWriter w(DLT_EN10MB);
  TcpConversation c("10.0.0.1", 40000, "10.0.0.2", 9042);
  w.Add(c.Request("first"));
  w.Add(c.Request("cut short"));
  const std::string whole = w.Finish();
  PcapPtr h = Open(whole);
  EXPECT_THAT(LoopAll(*h).payloads, ElementsAre("first", "cut short"));
  EXPECT_FALSE(h->LoopErr()) << h->LoopErr().String();

  // The last record loses its final bytes.
  std::ifstream in(whole, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string cut = whole + ".cut";
  std::ofstream(cut, std::ios::binary) << bytes.substr(0, bytes.size() - 4);
  PcapPtr t = Open(cut);
  EXPECT_THAT(LoopAll(*t).payloads, ElementsAre("first"));
  EXPECT_THAT(t->LoopErr().String(), HasSubstr("truncated dump file"));
}

// Each failing decode status has its own counter, named after the status.
TEST(Loop, EveryDecodeStatusHasItsNamedCounter) {
  std::vector<std::string_view> names = PcapCounters::Names();
  for (int i = 1; i < pkt::kNumDecodeStatus; ++i) {
    const auto status = static_cast<pkt::PktDecodeStatus>(i);
    PcapCounters c;
    (c.*DecodeErrCounter(status)).Add();
    const std::string want = "decode_err_" + std::string(pkt::String(status));
    EXPECT_EQ(c.Snapshot().Get(want), 1u) << want;
    EXPECT_EQ(names[static_cast<size_t>(i)], want);
  }
}

TEST(Loop, UnknownLinkTypeIsCountedWithoutCallback) {
  PcapWriter w(DLT_USER0);
  std::vector<uint8_t> frame = testsupport::IpPacket(TcpSegment().Data("x"));
  w.AddFrame(frame).AddFrame(frame).AddFrame(frame);
  PcapPtr h = Open(w.Finish());
  EXPECT_EQ(h->DatalinkType(), DLT_USER0);
  Seen seen = LoopAll(*h);
  EXPECT_EQ(seen.packets, 0);
  stat::Stat s = h->Counters();
  EXPECT_EQ(s.Captured, 3u);
  EXPECT_THAT(s.DecodeErr, ElementsAre(std::pair<const std::string, uint32_t>("unkdlt", 3)));
}

// Five requests on one connection, every link type the decoder reads.
std::string FiveRequests(int dlt, const FrameOptions& o = {}) {
  static std::vector<std::unique_ptr<PcapWriter>> keep;  // files live until the process ends
  auto w = std::make_unique<PcapWriter>(dlt);
  TcpConversation c("127.0.0.1", 50000, "127.0.0.1", 9042);
  for (int i = 1; i <= 5; i++) w->Add(c.Request("req" + std::to_string(i)), o);
  std::string path = w->Finish();
  keep.push_back(std::move(w));
  return path;
}

TEST(Loop, OneRecordReusedForEveryPacket) {
  for (int dlt : {DLT_EN10MB, DLT_LINUX_SLL, DLT_NULL}) {
    PcapPtr h = Open(FiveRequests(dlt));
    Seen seen = LoopAll(*h);
    ASSERT_EQ(seen.packets, 5) << dlt;
    EXPECT_THAT(seen.payloads, ElementsAre("req1", "req2", "req3", "req4", "req5"));
    EXPECT_THAT(seen.seqs, ElementsAre(1000, 1004, 1008, 1012, 1016));
    for (const pkt::TcpPacket* r : seen.records) EXPECT_EQ(r, &h->Packet);
  }
}

TEST(Loop, VlanTaggedAndPaddedFrames) {
  FrameOptions o;
  o.vlans = {{0x88A8, 10}, {0x8100, 20}};
  o.padTo = 60;
  PcapPtr h = Open(FiveRequests(DLT_EN10MB, o));
  Seen seen = LoopAll(*h);
  EXPECT_THAT(seen.payloads, ElementsAre("req1", "req2", "req3", "req4", "req5"));
}

TEST(Loop, CallbackAnsweringTrueEndsTheLoopAfterThatPacket) {
  PcapPtr h = Open(FiveRequests(DLT_EN10MB));
  Seen seen = LoopAll(*h, 0, [](const Seen& s) { return s.packets == 2; });
  EXPECT_EQ(seen.packets, 2);
  EXPECT_EQ(h->Counters().Captured, 2u);
}

TEST(Loop, CountLimitsTheFramesRead) {
  PcapPtr h = Open(FiveRequests(DLT_EN10MB));
  EXPECT_EQ(LoopAll(*h, 3).packets, 3);
  // The next loop goes on where the first stopped.
  EXPECT_THAT(LoopAll(*h).payloads, ElementsAre("req4", "req5"));
  EXPECT_EQ(h->Counters().Captured, 5u);
}

TEST(Loop, ExceptionFromCallbackStopsTheLoopAndIsRethrown) {
  PcapPtr h = Open(FiveRequests(DLT_EN10MB));
  int calls = 0;
  auto cb = [&](pkt::TcpPacket&) -> bool {
    if (++calls == 2) throw rt::Fault("handler broke");
    return false;
  };
  EXPECT_THROW(
      {
        try {
          h->LoopWithCallbackAllocless(0, PacketCallback::Of(cb));
        } catch (const rt::Fault& f) {
          EXPECT_STREQ(f.what(), "handler broke");
          throw;
        }
      },
      rt::Fault);
  EXPECT_EQ(calls, 2);
  // The handle stays usable: the rest of the file is read by the next loop.
  EXPECT_THAT(LoopAll(*h).payloads, ElementsAre("req3", "req4", "req5"));
}

// The loop reads ahead of its callback, many batches on a longer file: what
// it read but did not hand on when it ended early comes first, in order, in
// the next loops, and nothing is handed on twice.
TEST(Loop, FramesReadAheadOfAnEarlyEndComeInTheNextLoop) {
  PcapWriter w(DLT_EN10MB);
  TcpConversation c("10.0.0.1", 40000, "10.0.0.2", 9042);
  const int total = 20000;  // several read-aheads of frames
  for (int i = 0; i < total; ++i) w.Add(c.Request("r" + std::to_string(i)));
  const std::string path = w.Finish();
  struct Case {
    const char* name;
    int endAt;   // the frame at which the first loop ends
    bool throws;  // by an exception rather than by answering true
  };
  for (const Case& k : {Case{"first frame", 1, false}, Case{"within the first batch", 100, false},
                        Case{"a later batch", 7000, false}, Case{"by an exception", 12345, true}}) {
    PcapPtr h = Open(path);
    std::vector<std::string> seen;
    auto first = [&](pkt::TcpPacket& p) {
      seen.emplace_back(p.Payload.begin(), p.Payload.end());
      if (static_cast<int>(seen.size()) == k.endAt && k.throws) throw rt::Fault("stop");
      return static_cast<int>(seen.size()) == k.endAt;
    };
    if (k.throws) {
      EXPECT_THROW(h->LoopWithCallbackAllocless(0, PacketCallback::Of(first)), rt::Fault) << k.name;
    } else {
      h->LoopWithCallbackAllocless(0, PacketCallback::Of(first));
    }
    ASSERT_EQ(static_cast<int>(seen.size()), k.endAt) << k.name;
    // A count holds for frames read ahead as for the others.
    const Seen three = LoopAll(*h, 3);
    EXPECT_EQ(three.packets, 3) << k.name;
    seen.insert(seen.end(), three.payloads.begin(), three.payloads.end());
    const Seen rest = LoopAll(*h);
    seen.insert(seen.end(), rest.payloads.begin(), rest.payloads.end());
    ASSERT_EQ(static_cast<int>(seen.size()), total) << k.name;
    for (int i = 0; i < total; ++i) ASSERT_EQ(seen[i], "r" + std::to_string(i)) << k.name;
    EXPECT_EQ(h->Counters().Captured, static_cast<uint32_t>(total)) << k.name;
  }
}

TEST(Filter, InstalledFilterSelectsFramesAndIsRecorded) {
  PcapWriter w(DLT_EN10MB);
  TcpConversation cql("10.0.0.1", 40000, "10.0.0.2", 9042);
  TcpConversation web("10.0.0.1", 40001, "10.0.0.2", 80);
  w.Add(cql.Request("a")).Add(web.Request("b")).Add(cql.Response("c")).Add(web.Response("d"));
  PcapPtr h = Open(w.Finish());

  auto [count, err] = h->Setfilter("tcp port 9042");
  ASSERT_FALSE(err) << err.String();
  EXPECT_GT(count, 0u);
  EXPECT_THAT(h->Filters, ElementsAre("tcp port 9042"));
  EXPECT_THAT(LoopAll(*h).payloads, ElementsAre("a", "c"));
  // Frames the filter drops never reach the handle.
  EXPECT_EQ(h->Counters().Captured, 2u);
}

TEST(Filter, CompileErrorLeavesFiltersUnchanged) {
  PcapPtr h = Open(FiveRequests(DLT_EN10MB));
  ASSERT_FALSE(h->Setfilter("tcp").err());
  for (const char* bad : {"tcp port nine thousand", "ip proto \\nosuch", "((tcp"}) {
    auto [count, err] = h->Setfilter(bad);
    EXPECT_EQ(count, 0u) << bad;
    ASSERT_TRUE(err) << bad;
    EXPECT_FALSE(err.String().empty()) << bad;
    EXPECT_THAT(h->Filters, ElementsAre("tcp")) << bad;
  }
  // The earlier filter stays installed.
  EXPECT_EQ(LoopAll(*h).packets, 5);
}

// ---- handle state and errors -----------------------------------------------------

TEST(Handle, FileHandleFields) {
  PcapWriter w(DLT_LINUX_SLL, 1234);
  w.Add(TcpSegment().Data("x"));
  std::string path = w.Finish();
  auto [h, err] = OpenOffline(path);
  ASSERT_FALSE(err);
  EXPECT_EQ(h->FileName, path);
  EXPECT_EQ(h->Device, "");
  EXPECT_EQ(h->Snaplen, 1234);
  EXPECT_EQ(h->DatalinkType(), DLT_LINUX_SLL);
  EXPECT_THAT(h->Filters, IsEmpty());
}

TEST(Handle, StatisticsOfAFileAreLibpcapsError) {
  PcapPtr h = Open(FiveRequests(DLT_EN10MB));
  LoopAll(*h);
  auto [stats, err] = h->Getstats();
  EXPECT_FALSE(stats.has_value());
  ASSERT_TRUE(err);
  EXPECT_THAT(err.String(), HasSubstr("savefile"));
}

// A capture file has no packet socket to share out: the error names the
// group it was to join, and the handle still reads.
TEST(Handle, FanoutOfAFileIsAnError) {
  PcapPtr h = Open(FiveRequests(DLT_EN10MB));
  Pcap::FanoutGroup group;
  group.members = 2;
  rt::Error err = h->JoinFanout(group);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.String(), HasSubstr("joining fanout group 0: "));
  EXPECT_EQ(group.id, 0);
  EXPECT_FALSE(group.closed);
  EXPECT_EQ(LoopAll(*h).packets, 5);
}

TEST(Handle, MissingFileAnswersLibpcapsTextAndAHandleWithoutLibpcap) {
  auto [h, err] = OpenOffline("/nonexistent/dir/none.pcap");
  ASSERT_TRUE(h);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.String(), HasSubstr("No such file"));
  EXPECT_EQ(h->FileName, "/nonexistent/dir/none.pcap");
  EXPECT_EQ(h->DatalinkType(), -1);
  EXPECT_EQ(h->Datalink(), -1);
  // Every operation is safe on it; none reaches libpcap.
  EXPECT_EQ(LoopAll(*h).packets, 0);
  EXPECT_TRUE(h->Setfilter("tcp").err());
  EXPECT_FALSE(h->Getstats().value().has_value());
  EXPECT_TRUE(h->GetErr());
  h->BreakLoop();
  h->Close();
  h->Close();
}

TEST(Handle, SettersFailWithLibpcapsCode) {
  auto [h, err] = Create("lo");
  ASSERT_FALSE(err) << err.String();
  EXPECT_EQ(h->Device, "lo");
  EXPECT_EQ(h->FileName, "");
  EXPECT_EQ(h->SetBufferSize(-1).String(), "negative buffer size");
  ASSERT_FALSE(h->SetSnaplen(2000));
  EXPECT_EQ(h->Snaplen, 2000);
  ASSERT_FALSE(h->SetTimeout(30));
  EXPECT_EQ(h->Timeout, 30);
  h->Close();

  // A file handle is active from the start: libpcap refuses live settings
  // with PCAP_ERROR_ACTIVATED and nothing is recorded.
  PcapPtr f = Open(FiveRequests(DLT_EN10MB));
  int32_t snaplen = f->Snaplen;
  EXPECT_EQ(f->SetSnaplen(100).String(), "(errnum=-4)");
  EXPECT_EQ(f->Snaplen, snaplen);
  EXPECT_EQ(f->SetTimeout(10).String(), "(errnum=-4)");
  EXPECT_EQ(f->Timeout, 0);
  EXPECT_EQ(f->SetPromisc(false).String(), "(errnum=-4)");
  EXPECT_EQ(f->SetBufferSize(1 << 20).String(), "(errnum=-4)");
  EXPECT_EQ(f->Activate().String(), "(errnum=-4)");
}

TEST(Handle, BreakLoopAndCloseDoNotRace) {
  for (int i = 0; i < 50; i++) {
    PcapPtr h = Open(FiveRequests(DLT_EN10MB));
    std::thread breaker([h] { h->BreakLoop(); });
    h->Close();
    breaker.join();
    h->BreakLoop();  // after Close: the break task finds no libpcap handle
    h->Close();
  }
}

// ---- device listing --------------------------------------------------------------

TEST(Devices, ListingWalkAndFlags) {
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  inet_pton(AF_INET, "10.0.0.5", &v4.sin_addr);
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  inet_pton(AF_INET6, "fe80::1", &v6.sin6_addr);
  sockaddr_ll ll{};
  ll.sll_family = AF_PACKET;
  sockaddr_in lo4{};
  lo4.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.1", &lo4.sin_addr);

  pcap_addr_t ethV6{nullptr, reinterpret_cast<sockaddr*>(&v6), nullptr, nullptr, nullptr};
  pcap_addr_t ethLink{&ethV6, reinterpret_cast<sockaddr*>(&ll), nullptr, nullptr, nullptr};
  pcap_addr_t ethNull{&ethLink, nullptr, nullptr, nullptr, nullptr};
  pcap_addr_t ethV4{&ethNull, reinterpret_cast<sockaddr*>(&v4), nullptr, nullptr, nullptr};
  pcap_addr_t loV4{nullptr, reinterpret_cast<sockaddr*>(&lo4), nullptr, nullptr, nullptr};
  pcap_addr_t onlyLink{nullptr, reinterpret_cast<sockaddr*>(&ll), nullptr, nullptr, nullptr};

  char eth0[] = "eth0", desc[] = "first", noaddr[] = "noaddr", lo[] = "lo", empty[] = "", after[] = "after";
  pcap_if_t devAfter{nullptr, after, nullptr, &loV4, 0};
  pcap_if_t devEmpty{&devAfter, empty, nullptr, &loV4, 0};
  pcap_if_t devLo{&devEmpty, lo, nullptr, &loV4, PCAP_IF_LOOPBACK | PCAP_IF_UP};
  pcap_if_t devLinkOnly{&devLo, noaddr, nullptr, &onlyLink, 0};
  pcap_if_t devNoAddr{&devLinkOnly, noaddr, nullptr, nullptr, 0};
  pcap_if_t devEth{&devNoAddr, eth0, desc, &ethV4, PCAP_IF_UP};

  std::vector<Interface> got = detail::ConvertDevs(&devEth);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Name, "eth0");
  EXPECT_EQ(got[0].Description, "first");
  EXPECT_EQ(got[0].Flags.String(), "up");
  EXPECT_EQ(got[0].HardwareAddr, (std::array<uint8_t, 6>{0xff, 0xff, 0xff, 0xff, 0xff, 0xff}));
  EXPECT_EQ(gofmt::Sprintf("%v", got[0].Addresses), "[10.0.0.5 fe80::1]");
  EXPECT_EQ(got[1].Name, "lo");
  EXPECT_EQ(got[1].Description, "");
  EXPECT_EQ(got[1].Flags.String(), "up|loopback");
  EXPECT_EQ(got[1].HardwareAddr, (std::array<uint8_t, 6>{0x02, 0x00, 0x4c, 0x4f, 0x4f, 0x50}));
  EXPECT_EQ(gofmt::Sprintf("%v", got[1].Addresses), "[127.0.0.1]");
  EXPECT_THAT(detail::ConvertDevs(nullptr), IsEmpty());
}

TEST(Devices, FlagNames) {
  EXPECT_EQ(InterfaceFlags{}.String(), "0");
  EXPECT_EQ((InterfaceFlags{FlagUp | FlagBroadcast | FlagLoopback | FlagPointToPoint | FlagMulticast}.String()),
            "up|broadcast|loopback|pointtopoint|multicast");
  EXPECT_EQ((InterfaceFlags{FlagMulticast | FlagUp}.String()), "up|multicast");
}

// ---- live capture inside a network namespace of the test's own ---------------------

// Runs fn on a thread moved into a new network namespace with its loopback
// device up. Threads fn starts inherit the namespace. Answers false when the
// process may not make namespaces.
bool InNewNetns(const std::function<void()>& fn) {
  bool made = false;
  std::thread t([&] {
    if (unshare(CLONE_NEWNET) != 0) return;
    if (!testsupport::BringLoopbackUp()) return;
    made = true;
    fn();
  });
  t.join();
  return made;
}

// Breaks a live loop running on `loop` from this task, waits for its end and
// answers the handle's statistics (none, with a failure, when either fails).
std::optional<stat::Stat> BreakAndCount(Pcap& h, std::future<void>& loop) {
  h.BreakLoop();
  if (loop.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    ADD_FAILURE() << "the loop did not end within 30 s of the break";
    return std::nullopt;
  }
  loop.get();
  auto [stats, err] = h.Getstats();
  EXPECT_FALSE(err) << err.String();
  return stats;
}

#define SKIP_WITHOUT_NETNS(ran) \
  if (!(ran)) GTEST_SKIP() << "needs CAP_SYS_ADMIN and CAP_NET_RAW to capture in a network namespace of its own"

TEST(Live, LoopbackCaptureUntilBreakLoop) {
  bool ran = InNewNetns([] {
    auto [created, err] = Create("lo");
    PcapPtr h = created;  // a plain variable, so that the lambdas below can capture it
    ASSERT_FALSE(err) << err.String();
    ASSERT_FALSE(h->SetBufferSize(1 << 20));
    ASSERT_FALSE(h->SetSnaplen(65552));
    ASSERT_FALSE(h->SetTimeout(25));
    ASSERT_FALSE(h->Activate()) << "activate";
    EXPECT_EQ(h->DatalinkType(), DLT_EN10MB);
    EXPECT_EQ(h->Promisc, 0);
    auto [count, ferr] = h->Setfilter("tcp port 9042");
    ASSERT_FALSE(ferr) << ferr.String();

    std::mutex mu;
    std::condition_variable cv;
    std::string seenPayload, seenDst;
    auto cb = [&](pkt::TcpPacket& p) {
      if (!p.Payload.empty()) {
        std::lock_guard lk(mu);
        seenPayload.assign(p.Payload.begin(), p.Payload.end());
        seenDst = p.GetDst();
        cv.notify_all();
      }
      return false;  // only BreakLoop ends this loop
    };
    auto loop = std::async(std::launch::async, [&] { h->LoopWithCallbackAllocless(0, PacketCallback::Of(cb)); });

    // Traffic: one TCP connection on loopback inside the namespace.
    int srv = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(9042);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(srv, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(srv, 1), 0);
    int cli = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(connect(cli, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(send(cli, "hello", 5, 0), 5);
    {
      std::unique_lock lk(mu);
      EXPECT_TRUE(cv.wait_for(lk, std::chrono::seconds(30), [&] { return !seenPayload.empty(); }));
      EXPECT_EQ(seenPayload, "hello");
      EXPECT_EQ(seenDst, "127.0.0.1:9042");
    }
    // The loop runs on until another task breaks it.
    EXPECT_EQ(loop.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    const std::optional<stat::Stat> stats = BreakAndCount(*h, loop);
    ASSERT_TRUE(stats.has_value());
    EXPECT_GE(stats->Captured, 3u);  // SYN, SYN-ACK, ACK at least
    EXPECT_GE(stats->Received, stats->Captured);
    EXPECT_THAT(stats->DecodeErr, IsEmpty());
    EXPECT_EQ(stats->ConnTracked, 0u);
    close(cli);
    close(srv);
    h->Close();
    h->BreakLoop();
  });
  SKIP_WITHOUT_NETNS(ran);
}

// While the loop is stuck in its callback, the live handle's helper drains
// the kernel's buffer into the read-ahead: a flood larger than the buffer
// alone holds, sent meanwhile, is not dropped and reaches the loop, in
// order, once it goes on. A flood larger than both costs frames (libpcap
// counts them as dropped), never the capture or the order: the helper reads
// what the read-ahead has room for while the loop takes what it read, and
// the loop goes on reading.
TEST(Live, HelperDrainsTheBufferWhileTheLoopIsBusy) {
  struct Case {
    const char* name;
    int flood;  // 200-byte segments; the buffer alone holds some 1,500 of them, the read-ahead some 3,800
    bool dropsNone;
  };
  for (const Case& k : {Case{"within the read-ahead", 3000, true}, Case{"beyond it", 9000, false}}) {
    SCOPED_TRACE(k.name);
    bool ran = InNewNetns([&k] {
      constexpr int kBuffer = 1 << 20;
      constexpr size_t kSegment = 200;
      auto [created, err] = Create("lo");
      PcapPtr h = created;
      ASSERT_FALSE(err) << err.String();
      ASSERT_FALSE(h->SetBufferSize(kBuffer));
      ASSERT_FALSE(h->SetSnaplen(65552));
      ASSERT_FALSE(h->SetTimeout(25));
      ASSERT_FALSE(h->Activate()) << "activate";
      EXPECT_EQ(h->ReadAheadBytes(), static_cast<size_t>(kBuffer));
      ASSERT_FALSE(h->Setfilter("tcp dst port 9042").err());

      // The first frame (the client's SYN) holds the loop until the flood
      // was sent and a moment more. Then the frames must come in the order
      // the kernel took them (their capture times never go back), whoever
      // read them from libpcap.
      std::promise<void> flooded;
      std::shared_future<void> floodedF = flooded.get_future().share();
      std::atomic<int> frames{0};
      std::atomic<uint64_t> bytes{0};
      std::atomic<int> outOfOrder{0};
      rt::WallTime last{};
      auto cb = [&](pkt::TcpPacket& p) {
        if (frames++ == 0) floodedF.wait();
        if (p.Timestamp < last) ++outOfOrder;
        last = p.Timestamp;
        bytes += p.Payload.size();
        return false;
      };
      auto loop = std::async(std::launch::async, [&] { h->LoopWithCallbackAllocless(0, PacketCallback::Of(cb)); });

      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(9042);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      int srv = socket(AF_INET, SOCK_STREAM, 0);
      ASSERT_EQ(bind(srv, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
      ASSERT_EQ(listen(srv, 1), 0);
      int cli = socket(AF_INET, SOCK_STREAM, 0);
      ASSERT_EQ(connect(cli, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
      const int one = 1;
      setsockopt(cli, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      int conn = accept(srv, nullptr, nullptr);
      ASSERT_GE(conn, 0);
      std::thread reader([conn] {
        char buf[65536];
        while (read(conn, buf, sizeof buf) > 0) {
        }
      });
      auto sendSegments = [&](int n) {
        const std::string payload(kSegment, 'x');
        for (int i = 0; i < n; ++i) {
          ASSERT_EQ(send(cli, payload.data(), payload.size(), 0), static_cast<ssize_t>(payload.size()));
          // Paced, so that the helper (woken a few milliseconds after the
          // loop stopped reading) keeps up on a busy machine: at most 10
          // segments a millisecond. On loopback the buffer holds each frame
          // twice, as sent and as received, and libpcap splits it into four
          // blocks, each handed over when full or 25 ms (the time-out) after
          // its first frame: it holds some 100 ms of this flood.
          if (i % 10 == 9) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      };
      // The flood starts once the loop holds the SYN. Before that, on a
      // loaded machine (or under a sanitizer), the loop's task may not have
      // run yet, and frames would be dropped that neither it nor the helper
      // was there to read.
      const auto holding = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (frames.load() == 0 && std::chrono::steady_clock::now() < holding) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      EXPECT_EQ(frames.load(), 1) << "the loop holds the SYN";
      sendSegments(k.flood);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      flooded.set_value();

      // The loop takes what was read and reads on: later segments reach it.
      const uint64_t before = bytes.load();
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (bytes.load() == before && std::chrono::steady_clock::now() < deadline) {
        sendSegments(1);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      EXPECT_GT(bytes.load(), before) << "the loop goes on reading";
      const std::optional<stat::Stat> stats = BreakAndCount(*h, loop);
      ASSERT_TRUE(stats.has_value());
      EXPECT_EQ(outOfOrder.load(), 0);
      // Under ThreadSanitizer how far the helper keeps up says nothing about
      // the code: only the order, the reading going on and the read-ahead's
      // bound are checked there.
      if (k.dropsNone && !testsupport::kThreadSanitizer) {
        EXPECT_EQ(stats->Dropped, 0u);
        EXPECT_GE(bytes.load(), uint64_t{kSegment} * static_cast<uint64_t>(k.flood));
      } else if (!k.dropsNone) {
        EXPECT_GT(stats->Dropped, 0u);
      }
      shutdown(cli, SHUT_RDWR);
      close(cli);
      reader.join();
      close(conn);
      close(srv);
      h->Close();
    });
    SKIP_WITHOUT_NETNS(ran);
  }
}

// A packet socket on `ifname` that another process allowed to capture
// would open, trying to join fanout group `id` of the type the lanes use;
// answers 0 or the errno of the join.
int ForeignJoin(const char* ifname, uint16_t id) {
  const int fd = socket(AF_PACKET, SOCK_RAW, htons(ETH_P_ALL));
  if (fd < 0) return errno;
  sockaddr_ll a{};
  a.sll_family = AF_PACKET;
  a.sll_protocol = htons(ETH_P_ALL);
  a.sll_ifindex = static_cast<int>(if_nametoindex(ifname));
  int rc = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  if (rc == 0) {
    const uint32_t arg = uint32_t{id} | (uint32_t{PACKET_FANOUT_HASH | PACKET_FANOUT_FLAG_DEFRAG} << 16);
    rc = setsockopt(fd, SOL_PACKET, PACKET_FANOUT, &arg, sizeof arg);
  }
  const int err = rc == 0 ? 0 : errno;
  close(fd);
  return err;
}

// A fanout group takes the members it was made for and no more, neither a
// further handle nor another process's socket. A kernel that knows no group
// size gets the group without one: it works, says it is open, and a foreign
// socket can join it.
TEST(Live, FanoutGroupTakesItsMembersAndNoMore) {
  bool ran = InNewNetns([] {
    for (const bool oldKernel : {false, true}) {
      SCOPED_TRACE(oldKernel ? "a kernel without group sizes" : "a kernel with group sizes");
      fanoutWithoutSize = oldKernel;
      std::vector<PcapPtr> handles;
      for (int i = 0; i < 3; ++i) {
        auto [h, err] = Create("lo");
        ASSERT_FALSE(err) << err.String();
        ASSERT_FALSE(h->SetBufferSize(1 << 20));
        ASSERT_FALSE(h->Activate());
        handles.push_back(h);
      }
      Pcap::FanoutGroup group;
      group.members = 2;
      rt::Error first = handles[0]->JoinFanout(group);
      ASSERT_FALSE(first) << first.String();
      EXPECT_NE(group.id, 0);
      EXPECT_EQ(group.closed, !oldKernel);
      rt::Error second = handles[1]->JoinFanout(group);
      EXPECT_FALSE(second) << second.String();
      if (oldKernel) {
        EXPECT_EQ(ForeignJoin("lo", group.id), 0) << "the group without a size is open";
      } else {
        Pcap::FanoutGroup again = group;
        rt::Error third = handles[2]->JoinFanout(again);
        ASSERT_TRUE(third);
        EXPECT_EQ(third.String(),
                  "joining fanout group " + std::to_string(group.id) + ": " + rt::ErrnoText(ENOSPC));
        EXPECT_EQ(ForeignJoin("lo", group.id), ENOSPC);
      }
      for (auto& h : handles) h->Close();
    }
    fanoutWithoutSize = false;
  });
  SKIP_WITHOUT_NETNS(ran);
}

TEST(Live, ActivateWarningIsAnError) {
  bool ran = InNewNetns([] {
    auto [h, err] = Create("lo");
    ASSERT_FALSE(err);
    injectActivateAnswer = PCAP_WARNING_PROMISC_NOTSUP;
    EXPECT_EQ(h->Activate().String(), "(errnum=2)");
    // The handle stays open for the caller to close.
    EXPECT_EQ(h->Datalink(), DLT_EN10MB);
    h->Close();
  });
  SKIP_WITHOUT_NETNS(ran);
}

TEST(Live, ActivateOnMissingDevice) {
  bool ran = InNewNetns([] {
    auto [h, err] = Create("qxnosuchdev0");
    ASSERT_FALSE(err);
    EXPECT_EQ(h->Activate().String(), "(errnum=-5)");  // PCAP_ERROR_NO_SUCH_DEVICE
    EXPECT_EQ(h->DatalinkType(), -1);
    h->Close();
  });
  SKIP_WITHOUT_NETNS(ran);
}

TEST(Live, FindAllDevsInANamespaceWithOnlyLoopback) {
  bool ran = InNewNetns([] {
    auto [devs, err] = FindAllDevs();
    ASSERT_FALSE(err) << err.String();
    ASSERT_EQ(devs.size(), 1u) << gofmt::Sprintf("%v", devs.size());
    EXPECT_EQ(devs[0].Name, "lo");
    EXPECT_EQ(devs[0].Flags.String(), "up|loopback");
    EXPECT_EQ(devs[0].HardwareAddr, (std::array<uint8_t, 6>{0x02, 0x00, 0x4c, 0x4f, 0x4f, 0x50}));
    ASSERT_FALSE(devs[0].Addresses.empty());
    EXPECT_EQ(gofmt::IPString(devs[0].Addresses[0].bytes), "127.0.0.1");

    auto [lo, loErr] = FindOneDev("lo");
    EXPECT_FALSE(loErr);
    EXPECT_EQ(lo.Name, "lo");
    auto [none, noneErr] = FindOneDev("any");  // listed by libpcap, but without addresses
    EXPECT_TRUE(noneErr.Is(rt::ErrEOF()));
    EXPECT_EQ(noneErr.String(), "EOF");
  });
  SKIP_WITHOUT_NETNS(ran);
}

}  // namespace
}  // namespace qx::pcap
