#include "agents/proto/tcp/sniffer/bpf_filter.h"

#include <gtest/gtest.h>
#include <pcap/pcap.h>

#include <string>
#include <vector>

#include "tests/support/pcap_writer.h"

namespace qx::sniffer {
namespace {

using testsupport::TcpSegment;

std::vector<TCPAddr> Binds(const std::vector<std::string>& texts) {
  std::vector<TCPAddr> out;
  for (const auto& t : texts) {
    auto a = ResolveTCPAddr(t);
    EXPECT_TRUE(a.ok()) << t;
    if (a) out.push_back(*a);
  }
  return out;
}

TEST(Filter, Texts) {
  struct Case {
    const char* name;
    std::vector<std::string> binds;
    uint8_t subsampling;
    std::string want;
  };
  const Case cases[] = {
      {"shared port grouped", {"10.0.0.5:9042", "10.0.0.6:9042"}, 0,
       "ip proto \\tcp and ((dst port 9042 and (dst host 10.0.0.5 or dst host 10.0.0.6)) or (src port 9042 and (src "
       "host 10.0.0.5 or src host 10.0.0.6)))"},
      {"one bind subsampled 2", {"10.0.0.5:9042"}, 2,
       "ip proto \\tcp and ((dst host 10.0.0.5 and dst port 9042 and tcp[1]&3=0) or (src host 10.0.0.5 and src port "
       "9042 and tcp[3]&3=0))"},
      {"mixed families subsampled 3", {"10.0.0.5:9042", "[2001:db8::5]:9042"}, 3,
       "tcp and ((dst host 10.0.0.5 and dst port 9042 and tcp[1]&7=0) or (src host 10.0.0.5 and src port 9042 and "
       "tcp[3]&7=0) or (dst host 2001:db8::5 and dst port 9042) or (src host 2001:db8::5 and src port 9042))"},
      {"subsampling 8 tests the whole byte", {"10.0.0.5:9042"}, 8,
       "ip proto \\tcp and ((dst host 10.0.0.5 and dst port 9042 and tcp[1]=0) or (src host 10.0.0.5 and src port "
       "9042 and tcp[3]=0))"},
      {"subsampling 12 behaves as 8", {"10.0.0.5:9042"}, 12,
       "ip proto \\tcp and ((dst host 10.0.0.5 and dst port 9042 and tcp[1]=0) or (src host 10.0.0.5 and src port "
       "9042 and tcp[3]=0))"},
      {"shared port but subsampled: one clause per bind", {"10.0.0.5:9042", "10.0.0.6:9042"}, 1,
       "ip proto \\tcp and ((dst host 10.0.0.5 and dst port 9042 and tcp[1]&1=0) or (src host 10.0.0.5 and src port "
       "9042 and tcp[3]&1=0) or (dst host 10.0.0.6 and dst port 9042 and tcp[1]&1=0) or (src host 10.0.0.6 and src "
       "port 9042 and tcp[3]&1=0))"},
      {"different ports", {"10.0.0.5:9042", "10.0.0.5:9043"}, 0,
       "ip proto \\tcp and ((dst host 10.0.0.5 and dst port 9042) or (src host 10.0.0.5 and src port 9042) or (dst "
       "host 10.0.0.5 and dst port 9043) or (src host 10.0.0.5 and src port 9043))"},
      {"IPv4-mapped counts as IPv4", {"[::ffff:10.0.0.5]:9042"}, 0,
       "ip proto \\tcp and ((dst host 10.0.0.5 and dst port 9042) or (src host 10.0.0.5 and src port 9042))"},
  };
  for (const Case& c : cases) EXPECT_EQ(PlainFilter(Binds(c.binds), c.subsampling), c.want) << c.name;
}

TEST(Filter, VlanWrapping) {
  const std::string f = "ip proto \\tcp and ((dst host 10.0.0.5 and dst port 9042) or (src host 10.0.0.5 and src port 9042))";
  const std::string b = "(" + f + ")";
  EXPECT_EQ(VlanFilter(f, 2, 100), b + " or ((vlan 100) and " + b + ") or (vlan and " + b + ")");
  EXPECT_EQ(VlanFilter(f, 1, 0), b + " or (vlan and " + b + ")");
  EXPECT_EQ(VlanFilter(f, 3, 7), b + " or ((vlan 7) and " + b + ") or (vlan and " + b + ") or (vlan and " + b + ")");
}

// A filter compiled as the capture handle compiles it, applied to frames.
class Compiled {
 public:
  Compiled(const std::string& expr, int linkType = DLT_EN10MB) : dead_(pcap_open_dead(linkType, 262144)) {
    ok_ = pcap_compile(dead_, &prog_, expr.c_str(), 1, PCAP_NETMASK_UNKNOWN) == 0;
    if (!ok_) err_ = pcap_geterr(dead_);
  }
  ~Compiled() {
    if (ok_) pcap_freecode(&prog_);
    pcap_close(dead_);
  }
  bool ok() const { return ok_; }
  const std::string& err() const { return err_; }
  bool Matches(const TcpSegment& s, const testsupport::FrameOptions& o = {}) {
    const std::vector<uint8_t> f = testsupport::Frame(s, DLT_EN10MB, o);
    pcap_pkthdr h{};
    h.caplen = h.len = static_cast<bpf_u_int32>(f.size());
    return pcap_offline_filter(&prog_, &h, f.data()) != 0;
  }

 private:
  pcap_t* dead_;
  bpf_program prog_{};
  bool ok_ = false;
  std::string err_;
};

TcpSegment Req(const std::string& client, uint16_t cport, const std::string& server, uint16_t sport) {
  return TcpSegment().From(client, cport).To(server, sport).Data("x");
}
TcpSegment Resp(const std::string& server, uint16_t sport, const std::string& client, uint16_t cport) {
  return TcpSegment().From(server, sport).To(client, cport).Data("y");
}

TEST(Filter, CompiledFiltersSelectTheServersTraffic) {
  struct Probe {
    TcpSegment seg;
    bool want;
  };
  struct Case {
    const char* name;
    std::vector<std::string> binds;
    uint8_t subsampling;
    std::vector<Probe> probes;
  };
  const Case cases[] = {
      {"shared port",
       {"10.0.0.5:9042", "10.0.0.6:9042"},
       0,
       {{Req("10.0.0.1", 40001, "10.0.0.5", 9042), true},
        {Resp("10.0.0.6", 9042, "10.0.0.1", 40001), true},
        {Req("10.0.0.1", 40001, "10.0.0.7", 9042), false},
        {Req("10.0.0.1", 40001, "10.0.0.5", 9043), false},
        {Resp("10.0.0.6", 9043, "10.0.0.1", 40001), false}}},
      {"subsampling 2 keeps client ports with two low zero bits",
       {"10.0.0.5:9042"},
       2,
       {{Req("10.0.0.1", 40000, "10.0.0.5", 9042), true},
        {Resp("10.0.0.5", 9042, "10.0.0.1", 40000), true},
        {Req("10.0.0.1", 40001, "10.0.0.5", 9042), false},
        {Resp("10.0.0.5", 9042, "10.0.0.1", 40002), false},
        {Req("10.0.0.1", 40004, "10.0.0.5", 9042), true}}},
      {"subsampling 8 keeps one client port in 256",
       {"10.0.0.5:9042"},
       8,
       {{Req("10.0.0.1", 0x9c00, "10.0.0.5", 9042), true},
        {Resp("10.0.0.5", 9042, "10.0.0.1", 0x9c00), true},
        {Req("10.0.0.1", 0x9c80, "10.0.0.5", 9042), false},
        {Resp("10.0.0.5", 9042, "10.0.0.1", 0x9c01), false}}},
      {"IPv6 endpoints are not subsampled",
       {"10.0.0.5:9042", "[2001:db8::5]:9042"},
       3,
       {{Req("2001:db8::1", 40001, "2001:db8::5", 9042), true},
        {Resp("2001:db8::5", 9042, "2001:db8::1", 40003), true},
        {Req("10.0.0.1", 40008, "10.0.0.5", 9042), true},
        {Req("10.0.0.1", 40004, "10.0.0.5", 9042), false},
        {Req("2001:db8::1", 40001, "2001:db8::6", 9042), false}}},
  };
  for (const Case& c : cases) {
    Compiled f(PlainFilter(Binds(c.binds), c.subsampling));
    ASSERT_TRUE(f.ok()) << c.name << ": " << f.err();
    for (size_t i = 0; i < c.probes.size(); ++i) {
      EXPECT_EQ(f.Matches(c.probes[i].seg), c.probes[i].want) << c.name << " probe " << i;
    }
  }
}

TEST(Filter, CompiledVlanFilterMatchesTaggedAndUntaggedTraffic) {
  const std::string plain = PlainFilter(Binds({"10.0.0.5:9042"}), 0);
  Compiled f(VlanFilter(plain, 2, 100));
  ASSERT_TRUE(f.ok()) << f.err();
  const TcpSegment req = Req("10.0.0.1", 40001, "10.0.0.5", 9042);
  const TcpSegment other = Req("10.0.0.1", 40001, "10.0.0.9", 9042);
  testsupport::FrameOptions tag100, tag200, double200;
  tag100.vlans = {{0x8100, 100}};
  tag200.vlans = {{0x8100, 200}};
  double200.vlans = {{0x88A8, 200}, {0x8100, 300}};
  // libpcap moves the header offsets on at every "vlan" of the expression,
  // so the last clause looks behind two tags: one tag must carry the id,
  // two tags may carry any.
  EXPECT_TRUE(f.Matches(req));
  EXPECT_TRUE(f.Matches(req, tag100));
  EXPECT_FALSE(f.Matches(req, tag200));
  EXPECT_TRUE(f.Matches(req, double200));
  EXPECT_FALSE(f.Matches(other));
  EXPECT_FALSE(f.Matches(other, tag100));
  EXPECT_FALSE(f.Matches(other, double200));

  // The plain filter sees none of the tagged traffic.
  Compiled p(plain);
  ASSERT_TRUE(p.ok()) << p.err();
  EXPECT_TRUE(p.Matches(req));
  EXPECT_FALSE(p.Matches(req, tag100));
}

}  // namespace
}  // namespace qx::sniffer
