/*
 * Checks how capture bindings are resolved per device, using injected host views instead of the
 * real machine. FakeNetwork supplies an interface table and a capture-library listing, and
 * ExampleHost and OddHost build the two views most tests use. The fixture sends every log line
 * into a shared vector, so tests can compare the exact messages as well as Netdevice::String(),
 * endpoint counts and ports. Most tests are tables of cases run through DenormalizeBindings,
 * GetCaptureDevices, CheckCaptureDevice or SniffableDeviceIPs. The last test reads the real host's
 * interfaces through SystemNetwork.
 */
#include "agents/proto/tcp/sniffer/capture_devices.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>

#include "agents/proto/tcp/sniffer/testing/iface_addr.h"
#include "log/log.h"

namespace qx::sniffer {
namespace {

// An injected interface table and capture-library listing.
class FakeNetwork : public HostNetwork {
 public:
  // An unset `ifs` stands for an unreadable interface table and yields an error built from
  // listErr. An empty vector is a readable table with no interfaces, which
  // InterfaceListingFailures relies on.
  rt::Result<std::vector<NetInterface>> Interfaces() override {
    if (!ifs) return rt::Error::New(listErr);
    return *ifs;
  }
  // When devsErr is set, the listing counts as failed even if devs still has entries:
  // InterfaceListingFailures logs the error while devs holds eth0 and lo.
  rt::Result<std::vector<pcap::Interface>> CaptureDevices() override { return {devs, devsErr}; }

  // Stays set by default; tests call reset() on it to make Interfaces() fail.
  std::optional<std::vector<NetInterface>> ifs;
  // Read only while ifs is unset.
  std::string listErr;
  std::vector<pcap::Interface> devs;
  // An empty error means the capture listing was read successfully.
  rt::Error devsErr;
};

NetInterface Iface(const std::string& name, uint32_t flags, std::vector<std::string> addrs) {
  NetInterface i;
  i.Name = name;
  i.Flags.bits = flags;
  i.Addrs = testutil::IfaceAddrs(addrs);
  return i;
}

// The host of the examples: 10.0.0.5/24, fe80::1/64 and 127.0.0.1/8.
std::unique_ptr<FakeNetwork> ExampleHost() {
  auto n = std::make_unique<FakeNetwork>();
  n->ifs = std::vector<NetInterface>{
      Iface("eth0", pcap::FlagUp | pcap::FlagBroadcast | pcap::FlagMulticast, {"10.0.0.5/24", "fe80::1/64"}),
      Iface("lo", pcap::FlagUp | pcap::FlagLoopback, {"127.0.0.1/8"}),
      Iface("down0", 0, {}),
  };
  // The capture listing differs from the table: eth0 carries only FlagUp, lo adds ::1, and down0
  // is missing. The "IFlist/pcap" and "IFlist/net" lines in InterfaceListingOncePerHost show both
  // listings.
  pcap::Interface eth0, lo;
  eth0.Name = "eth0";
  eth0.Flags.bits = pcap::FlagUp;
  eth0.Addresses = {gofmt::IP{{10, 0, 0, 5}}, gofmt::IP{{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}};
  lo.Name = "lo";
  lo.Flags.bits = pcap::FlagUp | pcap::FlagLoopback;
  lo.Addresses = {gofmt::IP{{127, 0, 0, 1}}, gofmt::IP{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}};
  n->devs = {eth0, lo};
  return n;
}

// Devices that cannot carry every binding.
std::unique_ptr<FakeNetwork> OddHost() {
  // v6only holds a single global IPv6 address and tun0 holds only the unspecified "::/0". devs
  // stays empty, so its pcap listing logs "no network interfaces detected".
  auto n = std::make_unique<FakeNetwork>();
  n->ifs = std::vector<NetInterface>{
      Iface("v6only", pcap::FlagUp, {"2001:db8::5/64"}),
      Iface("tun0", pcap::FlagUp | pcap::FlagPointToPoint, {"::/0"}),
  };
  return n;
}

// Appends each log line to a vector shared with the fixture. The fixture keeps reading that vector
// after log::SetOutput has taken ownership of this object.
class Capture : public log::Output {
 public:
  explicit Capture(std::shared_ptr<std::vector<std::string>> l) : l_(std::move(l)) {}
  void WriteLine(const std::string& line) override {
    // Serialises the appends in case several threads log at once.
    std::lock_guard<std::mutex> lk(mu_);
    l_->push_back(line);
  }

 private:
  std::mutex mu_;
  std::shared_ptr<std::vector<std::string>> l_;
};

class CaptureDevicesTest : public testing::Test {
 protected:
  // Each test gets a fresh Capture over its own lines_. DEBUG level is needed to record the trace
  // lines ("tcpAddr IP IsUnspecified", "Bind: ...").
  void SetUp() override {
    log::SetOutput(std::make_unique<Capture>(lines_));
    log::SetLevel(log::DEBUG);
  }
  // The lines logged so far, without date, time, level and pid.
  std::vector<std::string> Texts() const {
    // Cuts everything up to the first "] ". If "pid[" follows, it also cuts up to the next "] ",
    // so "x [WARN] pid[7] text\n" becomes "text". A line without "] " is kept whole.
    std::vector<std::string> out;
    for (const std::string& l : *lines_) {
      size_t p = l.find("] ");
      if (p != std::string::npos && l.compare(p + 2, 4, "pid[") == 0) p = l.find("] ", p + 2);
      std::string t = p == std::string::npos ? l : l.substr(p + 2);
      if (!t.empty() && t.back() == '\n') t.pop_back();
      out.push_back(t);
    }
    return out;
  }
  // Matches the stripped text exactly, not as a substring.
  bool Logged(const std::string& text) const {
    for (const auto& t : Texts()) {
      if (t == text) return true;
    }
    return false;
  }

  std::shared_ptr<std::vector<std::string>> lines_ = std::make_shared<std::vector<std::string>>();
  // Lines other than the address-source message, which is written once
  // per process even with quiet.
  std::vector<std::string> QuietTexts() const {
    std::vector<std::string> out;
    for (const auto& t : Texts()) {
      if (t != "Using net package to list network interfaces") out.push_back(t);
    }
    return out;
  }

  // Every test builds fresh host views. The interface listing is logged once per view, so each
  // test sees it again.
  std::unique_ptr<FakeNetwork> net_ = ExampleHost();
  std::unique_ptr<FakeNetwork> odd_ = OddHost();
};

TEST_F(CaptureDevicesTest, Resolution) {
  struct Case {
    std::string device, binding;
    bool ipv6;
    std::string want;  // Netdevice::String()
    bool odd = false;  // resolved on OddHost
  };
  const std::vector<Case> cases = {
      {"any", "0.0.0.0:9042", false, "any(10.0.0.5:9042 | 127.0.0.1:9042)"},
      {"any", "[::]:9042", true, "any(10.0.0.5:9042 | 127.0.0.1:9042 | [fe80::1]:9042)"},
      {"any", "[::]:9042", false, "any(10.0.0.5:9042 | 127.0.0.1:9042)"},
      {"any", "[fe80::2]:9042", false, "any()"},
      {"any", "[fe80::2]:9042", true, "any([fe80::2]:9042)"},
      {"any", "10.0.0.9:9042", false, "any(10.0.0.9:9042)"},
      {"any", "10.0.0.9:9042,10.0.0.10:9042", false, "any(10.0.0.10:9042 | 10.0.0.9:9042)"},
      {"any", "0.0.0.0:9042,10.0.0.5:9042", false, "any(10.0.0.5:9042 | 127.0.0.1:9042)"},
      {"any", "bogus,0.0.0.0:7000", false, "any(10.0.0.5:7000 | 127.0.0.1:7000)"},
      {"QXtestDEV", "0.0.0.0:9042", false, "QXtestDEV(127.0.0.1:9042)"},
      {"QXtestDEV", "[::]:9042", true, "QXtestDEV(127.0.0.1:9042 | [::1]:9042)"},
      {"eth9", "0.0.0.0:9042", false, "eth9()"},
      {"down0", "0.0.0.0:9042", false, "down0()"},
      {"lo", "0.0.0.0:9042", true, "lo(IsLoopback 127.0.0.1:9042)"},
      {"eth0", "[::]:9042,10.0.0.200:9042", true, "eth0(10.0.0.200:9042 | 10.0.0.5:9042 | [fe80::1]:9042)"},
      {"v6only", "0.0.0.0:9042", true, "v6only()", true},
      {"v6only", "[::]:9042", false, "v6only()", true},
      {"v6only", "[::]:9042", true, "v6only([2001:db8::5]:9042)", true},
      // "::" makes a device IPv4-capable, but gives no IPv4 address.
      {"tun0", "0.0.0.0:9042,10.0.0.1:1", false, "tun0(10.0.0.1:1)", true},
      {"tun0", "[::]:9042", true, "tun0([::]:9042)", true},
  };
  for (const auto& c : cases) {
    // quiet is true for every case. c.odd picks OddHost as the host view.
    const Netdevice d = DenormalizeBindings(c.binding, c.ipv6, true, c.device, c.odd ? *odd_ : *net_);
    EXPECT_EQ(d.String(), c.want) << c.device << " " << c.binding << " ipv6=" << c.ipv6;
  }
  // Quiet resolution writes nothing but the address-source message that QuietTexts filters out.
  EXPECT_EQ(QuietTexts(), std::vector<std::string>{}) << "quiet resolution logged";
}

// When "any" finds no address at all, it gets an Err with an empty cause after the colon. When the
// table cannot be read, the listing error becomes the cause.
TEST_F(CaptureDevicesTest, AnyWithoutAddresses) {
  net_->ifs = std::vector<NetInterface>{Iface("lo", pcap::FlagUp | pcap::FlagLoopback, {})};
  Netdevice d = DenormalizeBindings("0.0.0.0:9042", false, false, "any", *net_);
  EXPECT_EQ(d.Err.String(), "iface any error retrieving addresses: ");
  EXPECT_TRUE(Logged("iface any error retrieving addresses: "));

  net_->ifs.reset();
  net_->listErr = "route ip+net: netlinkrib: permission denied";
  d = DenormalizeBindings("0.0.0.0:9042", false, false, "any", *net_);
  EXPECT_EQ(d.Err.String(), "iface any error retrieving addresses: route ip+net: netlinkrib: permission denied");
  // The empty device name selects the default "any". Because its Err is set, it is dropped, so the
  // result is empty.
  EXPECT_TRUE(GetCaptureDevices("", "0.0.0.0:9042", false, true, *net_).empty()) << "a device with an error is dropped";
}

// 0.0.0.0 stands for every address of the device, and a host may hold
// thousands: past kMaxDeviceEndpoints the rest are left out, counted, and
// said once at WARN. Endpoints the bindings name are always kept.
TEST_F(CaptureDevicesTest, UnspecifiedAddressOnAHostOfManyAddressesIsBounded) {
  std::vector<std::string> many;
  for (int i = 0; i < 2000; ++i) many.push_back("10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1) + "/16");
  net_->ifs = std::vector<NetInterface>{Iface("eth0", pcap::FlagUp, many)};
  struct Case {
    const char* binding;
    size_t kept, dropped;
    const char* named;  // an endpoint that must be among those kept
  };
  // In the second case, the two named endpoints (a different port and an address off the device)
  // are kept. They take two of the kMaxDeviceEndpoints places, so 2002 endpoints give
  // 2000-kMaxDeviceEndpoints+2 dropped. A single specific endpoint drops nothing and does not
  // warn.
  const Case cases[] = {
      {"0.0.0.0:9042", kMaxDeviceEndpoints, 2000 - kMaxDeviceEndpoints, "10.1.0.1:9042"},
      {"0.0.0.0:9042,10.1.7.250:9142,192.0.2.1:9042", kMaxDeviceEndpoints, 2000 - kMaxDeviceEndpoints + 2,
       "10.1.7.250:9142"},
      {"10.1.7.250:9042", 1, 0, "10.1.7.250:9042"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.binding);
    lines_->clear();
    const Netdevice d = DenormalizeBindings(c.binding, false, false, "eth0", *net_);
    EXPECT_FALSE(d.Err);
    EXPECT_EQ(d.Binds.size(), c.kept);
    EXPECT_EQ(d.DroppedEndpoints, c.dropped);
    bool named = false;
    // Checks that the bound kept this binding-named endpoint.
    for (const TCPAddr& a : d.Binds) named = named || a.String() == c.named;
    EXPECT_TRUE(named) << c.named;
    const std::string warn = gofmt::Sprintf(
        "bindings %s on eth0: the device's addresses make %d endpoints; the capture takes %d of them, %d are left out",
        c.binding, c.kept + c.dropped, c.kept, c.dropped);
    // The WARN line appears exactly when something was dropped.
    EXPECT_EQ(Logged(warn), c.dropped > 0) << warn;
  }
  // Quiet (the watchdog's minute check) counts as well, and says nothing.
  lines_->clear();
  EXPECT_EQ(DenormalizeBindings("0.0.0.0:9042", false, true, "eth0", *net_).DroppedEndpoints, 2000 - kMaxDeviceEndpoints);
  EXPECT_EQ(QuietTexts(), std::vector<std::string>{});
}

// A named device whose addresses cannot be listed is logged, but it is kept with no endpoints and
// no Err; its String shows no "Error".
TEST_F(CaptureDevicesTest, NamedDeviceWithUnlistableAddresses) {
  (*net_->ifs)[0].AddrsErr = rt::Error::New("route ip+net: no such network interface");
  const Netdevice d = DenormalizeBindings("0.0.0.0:9042", false, false, "eth0", *net_);
  EXPECT_EQ(d.String(), "eth0()");
  EXPECT_TRUE(Logged("iface eth0 err: route ip+net: no such network interface"));
}

TEST_F(CaptureDevicesTest, ResolutionMessages) {
  DenormalizeBindings("[::]:9042,[fe80::2]:9042,nope:1", false, false, "any", *net_);
  const std::vector<std::string> want = {
      "bindingscsv [::]:9042,[fe80::2]:9042,nope:1 iface any",
      "iface any addresses: [10.0.0.5/24 fe80::1/64 127.0.0.1/8]",
      "binding [fe80::2]:9042: no interface of this host holds fe80::2 (capture device any)",
      "ResolveTCPAddr [::]:9042 => [::]:9042 (IPv6) => 0.0.0.0:9042 (IPv4)",
      "tcpAddr IP IsUnspecified",
      "if 10.0.0.5/24 ip 10.0.0.5 (IPv4)",
      "if fe80::1/64 ip fe80::1 (IPv6) -- skipping (bind is IPv4)",
      "if 127.0.0.1/8 ip 127.0.0.1 (IPv4)",
      "ResolveTCPAddr [fe80::2]:9042 => [fe80::2]:9042 (IPv6) -- skipping (specific IPv6)",
      "Unable to resolve TCP address nope:1: address nope:1: not a numeric IP address",
      "Bind: 10.0.0.5:9042 (IPv4)",
      "Bind: 127.0.0.1:9042 (IPv4)",
  };
  EXPECT_EQ(Texts(), want);

  lines_->clear();
  // The IPv4 endpoint is skipped because v6only has no IPv4 address. fe80::9 is kept as written
  // because IPv6 is on.
  DenormalizeBindings("10.0.0.9:9042,[fe80::9]:9042", true, false, "v6only", *odd_);
  EXPECT_TRUE(Logged("Using net package to list network interfaces"));
  EXPECT_TRUE(Logged("iface v6only has addr: [2001:db8::5/64]"));
  EXPECT_TRUE(Logged("ResolveTCPAddr 10.0.0.9:9042 => 10.0.0.9:9042 (IPv4) -- skipping (iface !IPv4)"));
  EXPECT_TRUE(Logged("ResolveTCPAddr [fe80::9]:9042 => [fe80::9]:9042 (IPv6)"));
  EXPECT_TRUE(Logged("ip fe80::9 (IPv6)"));
  EXPECT_TRUE(Logged("Bind: [fe80::9]:9042 (IPv6)"));

  lines_->clear();
  DenormalizeBindings("0.0.0.0:1", false, false, "eth9", *net_);
  DenormalizeBindings("0.0.0.0:1", false, false, "down0", *net_);
  DenormalizeBindings("0.0.0.0:1", false, false, "QXtestDEV", *net_);
  DenormalizeBindings("10.0.0.9:9042", true, false, "v6only", *odd_);
  EXPECT_TRUE(Logged("no iface matches eth9"));
  EXPECT_TRUE(Logged("iface down0 has no addr"));
  EXPECT_TRUE(Logged("testing device addr: [127.0.0.1 ::1]"));
  const std::vector<std::string> texts = Texts();
  // eth9 on net_ writes the address-source message once. odd_ had already written it in the block
  // above, so v6only adds none.
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "Using net package to list network interfaces"), 1)
      << "written once per host view: the second view had written it already";
}

// A specific endpoint that the device does not hold is still captured, with
// one WARN naming the endpoint and the device; unspecified endpoints, the
// capture-file device and a quiet resolution warn of nothing.
TEST_F(CaptureDevicesTest, EndpointsNotOnTheDeviceAreWarnedOnce) {
  struct Case {
    std::string device, binding;
    bool quiet;
    std::vector<std::string> warnings;
  };
  const std::vector<Case> cases = {
      {"any", "10.0.0.5:9042,127.0.0.1:9042,0.0.0.0:7000", false, {}},
      {"any", "10.0.0.9:9042", false, {"binding 10.0.0.9:9042: no interface of this host holds 10.0.0.9 (capture device any)"}},
      {"any", "10.0.0.9:9042", true, {}},
      {"eth0", "127.0.0.1:9042", false, {"binding 127.0.0.1:9042: capture device eth0 does not hold 127.0.0.1"}},
      {"eth0", "[::ffff:10.0.0.5]:9042,[fe80::1]:9042", false, {}},
      {"eth0",
       "[fe80::2]:9042,10.0.0.6:9042",
       false,
       {"binding [fe80::2]:9042: capture device eth0 does not hold fe80::2",
        "binding 10.0.0.6:9042: capture device eth0 does not hold 10.0.0.6"}},
      {"lo", "127.0.0.1:9042,10.0.0.5:9042", false, {"binding 10.0.0.5:9042: capture device lo does not hold 10.0.0.5"}},
      {"down0", "10.0.0.5:9042,0.0.0.0:9042", false, {"binding 10.0.0.5:9042: capture device down0 does not hold 10.0.0.5"}},
      {"eth9", "10.0.0.5:9042", false, {}},  // a device that does not exist: the start-up check says so
      {"QXtestDEV", "127.0.0.2:9042", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.device + " " + c.binding);
    lines_->clear();
    const Netdevice d = DenormalizeBindings(c.binding, true, c.quiet, c.device, *net_);
    std::vector<std::string> warnings;
    for (const std::string& l : *lines_) {
      if (l.find("[WARN] ") == std::string::npos) continue;
      // Takes the text after the "] " that closes pid[...], and drops the trailing newline.
      const std::string t = l.substr(l.find("] ", l.find("pid[")) + 2);
      warnings.push_back(t.substr(0, t.size() - 1));
    }
    EXPECT_EQ(warnings, c.warnings);
  }
  // Still captured as written.
  EXPECT_EQ(DenormalizeBindings("10.0.0.6:9042", false, true, "eth0", *net_).String(), "eth0(10.0.0.6:9042)");
}

TEST_F(CaptureDevicesTest, CaptureDeviceMustExist) {
  pcap::Interface nflog;
  nflog.Name = "nflog";
  // The names listed after "devices here" are "any" and the interface table in its own order.
  // nflog, found only in the capture listing, is not listed.
  const std::string missing = "capture device nosuchdev0 does not exist (devices here: any, eth0, lo, down0)";
  struct Case {
    const char* name;
    std::string device;
    std::function<void(FakeNetwork&)> change;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"any", "any", {}, ""},
      {"an interface", "eth0", {}, ""},
      {"an interface without address", "down0", {}, ""},
      {"a device of the capture library only", "nflog", {}, ""},
      {"unknown", "nosuchdev0", {}, missing},
      {"names are exact", "ETH0", {}, "capture device ETH0 does not exist (devices here: any, eth0, lo, down0)"},
      {"interface table unreadable, in the capture listing", "eth0", [](FakeNetwork& n) { n.ifs.reset(); }, ""},
      {"interface table unreadable, not in the capture listing", "nosuchdev0", [](FakeNetwork& n) { n.ifs.reset(); },
       "capture device nosuchdev0 does not exist (devices here: any)"},
      {"no listing readable: nothing to go by", "nosuchdev0",
       [](FakeNetwork& n) {
         n.ifs.reset();
         n.devs.clear();
         n.devsErr = rt::Error::New("socket: Operation not permitted");
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh host for each case, because `change` mutates it.
    std::unique_ptr<FakeNetwork> net = ExampleHost();
    net->devs.push_back(nflog);
    if (c.change) c.change(*net);
    EXPECT_EQ(CheckCaptureDevice(c.device, *net).String(), c.err);
  }
}

// Once per host view: the agent has one (SystemNetwork), so once per process.
TEST_F(CaptureDevicesTest, InterfaceListingOncePerHost) {
  // The first call on a view logs both listings. The pcap one prints bare addresses, and the net
  // one prints CIDRs and includes down0 with flags 0.
  auto devs = GetCaptureDevices("", "0.0.0.0:9042", false, true, *net_);
  ASSERT_EQ(devs.size(), 1u);
  EXPECT_EQ(devs[0].String(), "any(10.0.0.5:9042 | 127.0.0.1:9042)");
  EXPECT_EQ(Texts(), (std::vector<std::string>{
                         "IFlist/pcap: <Iface: eth0 Flags: up Addrs: [10.0.0.5 fe80::1]> <Iface: lo Flags: "
                         "up|loopback Addrs: [127.0.0.1 ::1]>",
                         "IFlist/net: <Iface: eth0 Flags: up|broadcast|multicast Addrs: [10.0.0.5/24 fe80::1/64]> "
                         "<Iface: lo Flags: up|loopback Addrs: [127.0.0.1/8]> <Iface: down0 Flags: 0 Addrs: []>",
                     }));
  lines_->clear();
  // A named device that resolves to nothing is still returned.
  devs = GetCaptureDevices("eth9", "0.0.0.0:9042", false, true, *net_);
  ASSERT_EQ(devs.size(), 1u) << "a device without endpoints is kept";
  EXPECT_EQ(devs[0].String(), "eth9()");
  devs = GetCaptureDevices("", "0.0.0.0:9042", false, true, *net_);
  // QuietTexts being empty means neither listing was logged again for net_.
  EXPECT_EQ(QuietTexts(), std::vector<std::string>{}) << "the listing was written twice";
  // Another host view has its listing of its own, once too.
  devs = GetCaptureDevices("v6only", "0.0.0.0:9042", false, true, *odd_);
  EXPECT_EQ(devs.size(), 1u);
  // Two calls on odd_ log its pair of listings only once.
  GetCaptureDevices("v6only", "0.0.0.0:9042", false, true, *odd_);
  EXPECT_EQ(QuietTexts(), (std::vector<std::string>{
                              "IFlist/pcap: no network interfaces detected",
                              "IFlist/net: <Iface: v6only Flags: up Addrs: [2001:db8::5/64]> <Iface: tun0 Flags: "
                              "up|pointtopoint Addrs: [::/0]>",
                          }));
}

TEST_F(CaptureDevicesTest, InterfaceListingFailures) {
  // Each listing logs its own failure, independently of the other.
  net_->devsErr = rt::Error::New("socket: Operation not permitted");
  net_->ifs.reset();
  net_->listErr = "route ip+net: netlinkrib: permission denied";
  GetCaptureDevices("QXtestDEV", "0.0.0.0:9042", false, true, *net_);
  EXPECT_EQ(Texts(), (std::vector<std::string>{
                         "IFlist/pcap: cannot list network interfaces: socket: Operation not permitted",
                         "IFlist/net: cannot list network interfaces: route ip+net: netlinkrib: permission denied",
                     }));

  lines_->clear();
  // A readable but empty table and an empty capture listing with no error each log "no network
  // interfaces detected".
  FakeNetwork empty;
  empty.ifs = std::vector<NetInterface>{};
  GetCaptureDevices("QXtestDEV", "0.0.0.0:9042", false, true, empty);
  EXPECT_EQ(Texts(), (std::vector<std::string>{"IFlist/pcap: no network interfaces detected",
                                               "IFlist/net: no network interfaces detected"}));
}

TEST_F(CaptureDevicesTest, Ports) {
  struct Case {
    std::string binding;
    int port;
  };
  // Port is the single port shared by all endpoints, or -1 when ports differ or nothing is bound.
  // "[fe80::2]:1" without IPv6 binds nothing.
  for (const Case& c : {Case{"0.0.0.0:9042", 9042}, Case{"0.0.0.0:9042,10.0.0.9:7000", -1}, Case{"[fe80::2]:1", -1}}) {
    EXPECT_EQ(DenormalizeBindings(c.binding, false, true, "any", *net_).Port(), c.port) << c.binding;
  }
}

TEST_F(CaptureDevicesTest, SniffableDeviceIPs) {
  net_->ifs = std::vector<NetInterface>{
      Iface("eth0", pcap::FlagUp, {"10.0.0.5/24", "fe80::1/64", "2001:db8::5/64", "ff02::1/128"}),
      Iface("veth1", pcap::FlagUp, {"192.168.1.2/24", "10.0.0.5/24", "169.254.3.4/16", "255.255.255.255/32"}),
      Iface("lo", pcap::FlagUp | pcap::FlagLoopback, {"127.0.0.1/8", "::1/128"}),
      Iface("dummy0", pcap::FlagUp, {"0.0.0.0/0", "224.0.0.251/32", "::ffff:10.9.9.9/128"}),
      // IPv4-mapped forms are judged as the IPv4 addresses they are.
      Iface("mapped0", pcap::FlagUp,
            {"::ffff:127.0.0.1/128", "::ffff:169.254.1.1/128", "::ffff:0.0.0.0/128", "::ffff:224.0.0.1/128",
             "::ffff:255.255.255.255/128", "::ffff:10.8.8.8/128"}),
  };
  struct Case {
    std::string pattern;
    bool ipv6;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"eth", false, "[10.0.0.5 192.168.1.2]"},
      {"eth", true, "[10.0.0.5 2001:db8::5 192.168.1.2]"},
      {"^eth", true, "[10.0.0.5 2001:db8::5]"},
      {"lo", true, "[]"},
      {"dummy", false, "[10.9.9.9]"},
      {".*", false, "[10.0.0.5 192.168.1.2 10.9.9.9 10.8.8.8]"},
      {"mapped", false, "[10.8.8.8]"},
      {"(", true, "[]"},
      {"nothing", true, "[]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(gofmt::Sprintf("%v", SniffableDeviceIPs(c.pattern, c.ipv6, *net_)), c.want) << c.pattern;
  }
  net_->ifs.reset();
  // An unreadable table yields an empty list, not an error.
  EXPECT_TRUE(SniffableDeviceIPs(".*", true, *net_).empty());
}

TEST(NetdeviceTest, TextAndPort) {
  Netdevice d;
  d.Name = "any";
  EXPECT_EQ(d.String(), "any()");
  EXPECT_EQ(d.Port(), -1);
  d.Binds = {TCPAddr{netaddr::IP{{10, 0, 0, 5}}, 9042},
             TCPAddr{netaddr::IP{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1}}, 9042},
             TCPAddr{netaddr::IP{{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}, 9042}};
  EXPECT_EQ(d.String(), "any(10.0.0.5:9042 | 127.0.0.1:9042 | [fe80::1]:9042)");
  EXPECT_EQ(d.Port(), 9042);
  d.IsLoopback = true;
  d.Err = rt::Error::New("x");
  // Err and IsLoopback print as "Error" and "IsLoopback" before the endpoints.
  EXPECT_EQ(d.String(), "any(Error IsLoopback 10.0.0.5:9042 | 127.0.0.1:9042 | [fe80::1]:9042)");
  d.Binds[1].Port = 9043;
  // A single differing port makes Port() return -1.
  EXPECT_EQ(d.Port(), -1);
  EXPECT_EQ(gofmt::Sprintf("%v", std::vector<Netdevice>{d}),
            "[any(Error IsLoopback 10.0.0.5:9042 | 127.0.0.1:9043 | [fe80::1]:9042)]");
}

TEST(NetdeviceTest, ResolveTCPAddr) {
  struct Case {
    std::string in, want, err;
  };
  // Only numeric addresses are accepted, and mapped IPv6 addresses come back as IPv4. A port with
  // leading zeros is read as decimal, while a port above 65535, a sign, or an empty port is
  // rejected. IPv6 needs brackets, otherwise the result is "too many colons".
  const std::vector<Case> cases = {
      {"10.0.0.5:9042", "10.0.0.5:9042", ""},
      {"[::]:9042", "[::]:9042", ""},
      {"[::ffff:10.0.0.5]:1", "10.0.0.5:1", ""},
      {"10.0.0.5", "", "address 10.0.0.5: missing port in address"},
      {"fe80::1:9042", "", "address fe80::1:9042: too many colons in address"},
      {"10.0.0.5:009042", "10.0.0.5:9042", ""},  // the port read as the binding's normaliser reads it
      {"10.0.0.5:65536", "", "address 10.0.0.5:65536: invalid port"},
      {"10.0.0.5:+1", "", "address 10.0.0.5:+1: invalid port"},
      {"10.0.0.5:", "", "address 10.0.0.5:: invalid port"},
      {"[::1:9042", "", "address [::1:9042: missing ']' in address"},
      {"[10.0.0.5]x:1", "", "address [10.0.0.5]x:1: missing port in address"},
      {"host:9042", "", "address host:9042: not a numeric IP address"},
  };
  for (const auto& c : cases) {
    auto a = ResolveTCPAddr(c.in);
    EXPECT_EQ(a ? a->String() : "", c.want) << c.in;
    EXPECT_EQ(a.err().String(), c.err) << c.in;
  }
}

TEST(HostNetworkTest, RealLoopbackInterface) {
  auto ifs = SystemNetwork().Interfaces();
  ASSERT_TRUE(ifs) << ifs.err().String();
  const NetInterface* lo = nullptr;
  for (const auto& i : *ifs) {
    if (i.Name == "lo") lo = &i;
  }
  // Hosts whose loopback interface is not named "lo" skip the test rather than fail.
  if (lo == nullptr) GTEST_SKIP() << "no loopback interface named lo here";
  EXPECT_TRUE(lo->Flags.bits & pcap::FlagLoopback) << lo->Flags.String();
  // Addresses are checked only while lo is up.
  if (lo->Flags.bits & pcap::FlagUp) {
    std::vector<std::string> texts;
    for (const netaddr::IPNet& a : lo->Addrs) texts.push_back(a.String());
    EXPECT_NE(std::find(texts.begin(), texts.end(), "127.0.0.1/8"), texts.end()) << gofmt::Sprintf("%v", texts);
  }
}

}  // namespace
}  // namespace qx::sniffer
