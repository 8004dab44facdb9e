#include "agents/proto/tcp/sniffer/bpf_filter.h"

#include <algorithm>
#include <map>
#include <set>

#include "core/gofmt/gofmt.h"

namespace qx::sniffer {

namespace {

// A test of one direction's endpoint: "<protocol> <direction> <what> <value>".
struct Primitive {
  const char* protocol;  // "tcp", "ip", "ip6"
  const char* what;      // "port", "host"
  std::string value;
};

// The server endpoints of one subsampling class: the filter tests each of
// their ports and each of their hosts once per direction.
struct EndpointSet {
  bool subsampled = false;
  std::vector<Primitive> ports;
  std::vector<Primitive> hosts;
};

// "tcp dst port 9042", or "(tcp dst port 9042 or tcp dst port 9142)". The
// protocol qualifier keeps libpcap from also testing ARP (for a host) or
// UDP and SCTP (for a port), which the prefix excludes anyway; it is what
// keeps the compiled program small.
std::string AnyOf(const char* dir, const std::vector<Primitive>& items) {
  std::string out;
  for (const Primitive& p : items) {
    if (!out.empty()) out += " or ";
    out += gofmt::Sprintf("%s %s %s %s", p.protocol, dir, p.what, p.value);
  }
  return items.size() > 1 ? "(" + out + ")" : out;
}

// The clause of one direction: the server's endpoint is the destination of
// requests and the source of responses; the client port, whose low byte a
// subsampled set tests, is the other one (byte 1 or byte 3 of the header).
std::string Clause(const EndpointSet& e, const char* dir, const char* clientPortByte, const std::string& mask) {
  std::string clause = e.ports.size() == 1 && e.hosts.size() == 1 ? AnyOf(dir, e.hosts) + " and " + AnyOf(dir, e.ports)
                                                                  : AnyOf(dir, e.ports) + " and " + AnyOf(dir, e.hosts);
  if (e.subsampled) clause += gofmt::Sprintf(" and tcp[%s]%s=0", clientPortByte, mask);
  return "(" + clause + ")";
}

// The ports and the hosts of the endpoints, each once, in the order they
// come; subsampled IPv4 endpoints apart from the rest.
std::vector<EndpointSet> Sets(const std::vector<TCPAddr>& binds, bool subsampling) {
  std::vector<EndpointSet> sets;
  std::map<bool, size_t> index;
  std::set<std::pair<bool, std::string>> seen;
  for (const auto& b : binds) {
    const bool subsampled = subsampling && b.IsIPv4();
    auto [it, added] = index.try_emplace(subsampled, sets.size());
    if (added) sets.push_back({subsampled, {}, {}});
    EndpointSet& e = sets[it->second];
    std::string port = std::to_string(b.Port);
    std::string host = gofmt::IPString(b.IP);
    if (seen.insert({subsampled, ":" + port}).second) e.ports.push_back({"tcp", "port", std::move(port)});
    if (seen.insert({subsampled, host}).second) e.hosts.push_back({b.IsIPv4() ? "ip" : "ip6", "host", std::move(host)});
  }
  return sets;
}

}  // namespace

std::string PlainFilter(const std::vector<TCPAddr>& binds, uint8_t captureSubsampling) {
  const unsigned n = std::min<unsigned>(captureSubsampling, kMaxCaptureSubsampling);
  // 2^n as an 8-bit value: n = 8 gives 0, which tests the whole low byte.
  const auto d = static_cast<uint8_t>(1u << n);
  const std::string mask = (d == 1 || d == 0) ? "" : "&" + std::to_string(d - 1);

  const bool allIPv4 = std::all_of(binds.begin(), binds.end(), [](const auto& b) { return b.IsIPv4(); });
  std::string filter = allIPv4 ? "ip proto \\tcp and (" : "tcp and (";
  bool first = true;
  for (const EndpointSet& e : Sets(binds, d != 1)) {
    if (!first) filter += " or ";
    first = false;
    filter += Clause(e, "dst", "1", mask) + " or " + Clause(e, "src", "3", mask);
  }
  return filter + ")";
}

std::string VlanFilter(const std::string& filter, int64_t vlanLevel, int64_t vlanId) {
  const std::string base = "(" + filter + ")";
  std::string out = base;
  for (int64_t i = 0; i < vlanLevel; ++i) {
    if (i == 0 && vlanId != 0) {
      out += gofmt::Sprintf(" or ((vlan %d) and %s)", vlanId, base);
    } else {
      out += gofmt::Sprintf(" or (vlan and %s)", base);
    }
  }
  return out;
}

}  // namespace qx::sniffer
