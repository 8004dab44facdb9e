#include "agents/proto/tcp/sniffer/bpf_filter.h"

#include <algorithm>
#include <map>
#include <set>

#include "agents/proto/pcap/pcap.h"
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
// `family` ("ip", "ip6" or empty) keeps a set that tests no host to its own
// family when the other family is subsampled apart.
std::string Clause(const EndpointSet& e, const char* family, const char* dir, const char* clientPortByte,
                   const std::string& mask) {
  std::string clause;
  if (*family != '\0') clause = std::string(family) + " and ";
  if (e.hosts.empty()) {
    clause += AnyOf(dir, e.ports);
  } else {
    clause += e.ports.size() == 1 && e.hosts.size() == 1 ? AnyOf(dir, e.hosts) + " and " + AnyOf(dir, e.ports)
                                                         : AnyOf(dir, e.ports) + " and " + AnyOf(dir, e.hosts);
  }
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
    std::string host = gofmt::IPString(b.IP.bytes);
    if (seen.insert({subsampled, ":" + port}).second) e.ports.push_back({"tcp", "port", std::move(port)});
    if (seen.insert({subsampled, host}).second) e.hosts.push_back({b.IsIPv4() ? "ip" : "ip6", "host", std::move(host)});
  }
  return sets;
}

// The sets narrowed to a scope: no hosts, and for a range one "portrange"
// (or "port" when the range is one port) from the lowest port to the highest.
void Narrow(std::vector<EndpointSet>& sets, FilterScope scope) {
  if (scope == FilterScope::kHostsAndPorts) return;
  for (EndpointSet& e : sets) {
    e.hosts.clear();
    if (scope != FilterScope::kPortRange || e.ports.empty()) continue;
    int lo = 65535, hi = 0;
    for (const Primitive& p : e.ports) {
      const int port = std::stoi(p.value);
      lo = std::min(lo, port);
      hi = std::max(hi, port);
    }
    e.ports = {lo == hi ? Primitive{"tcp", "port", std::to_string(lo)}
                        : Primitive{"tcp", "portrange", std::to_string(lo) + "-" + std::to_string(hi)}};
  }
}

size_t Tests(const std::vector<EndpointSet>& sets) {
  size_t n = 0;
  for (const EndpointSet& e : sets) n += e.hosts.size() + e.ports.size();
  return n;
}

// The filter of the sets, with the subsampling mask as Mask makes it.
std::string FilterOf(const std::vector<EndpointSet>& sets, bool allIPv4, const std::string& mask) {
  std::string filter = allIPv4 ? "ip proto \\tcp and (" : "tcp and (";
  // With hosts each set keeps to its family by them; without, two sets are
  // the subsampled IPv4 endpoints and the IPv6 ones.
  const bool byFamily = sets.size() > 1 && std::all_of(sets.begin(), sets.end(), [](const EndpointSet& e) {
                          return e.hosts.empty();
                        });
  bool first = true;
  for (const EndpointSet& e : sets) {
    if (!first) filter += " or ";
    first = false;
    const char* family = !byFamily ? "" : e.subsampled ? "ip" : "ip6";
    filter += Clause(e, family, "dst", "1", mask) + " or " + Clause(e, family, "src", "3", mask);
  }
  return filter + ")";
}

// The subsampling mask: 2^n as an 8-bit value, n = 8 giving 0, which tests
// the whole low byte. Sets *subsampled.
std::string Mask(uint8_t captureSubsampling, bool* subsampled) {
  const unsigned n = std::min<unsigned>(captureSubsampling, kMaxCaptureSubsampling);
  const auto d = static_cast<uint8_t>(1u << n);
  *subsampled = d != 1;
  return (d == 1 || d == 0) ? "" : "&" + std::to_string(d - 1);
}

bool AllIPv4(const std::vector<TCPAddr>& binds) {
  return std::all_of(binds.begin(), binds.end(), [](const auto& b) { return b.IsIPv4(); });
}

}  // namespace

std::string PlainFilter(const std::vector<TCPAddr>& binds, uint8_t captureSubsampling) {
  bool subsampled = false;
  const std::string mask = Mask(captureSubsampling, &subsampled);
  return FilterOf(Sets(binds, subsampled), AllIPv4(binds), mask);
}

const char* ScopeName(FilterScope scope) {
  switch (scope) {
    case FilterScope::kHostsAndPorts: return "hosts and ports";
    case FilterScope::kPorts: return "ports";
    case FilterScope::kPortRange: return "port range";
  }
  return "?";
}

CaptureFilter ChooseFilter(const std::vector<TCPAddr>& binds, uint8_t captureSubsampling, int64_t vlanLevel,
                           int64_t vlanId, FilterScope widest) {
  bool subsampled = false;
  const std::string mask = Mask(captureSubsampling, &subsampled);
  const std::vector<EndpointSet> all = Sets(binds, subsampled);
  const size_t levels = static_cast<size_t>(std::max<int64_t>(vlanLevel, 0)) + 1;
  CaptureFilter out;
  for (FilterScope scope : {FilterScope::kHostsAndPorts, FilterScope::kPorts, FilterScope::kPortRange}) {
    if (scope < widest) continue;
    std::vector<EndpointSet> sets = all;
    Narrow(sets, scope);
    out.scope = scope;
    out.tests = Tests(sets) * levels;
    // The range holds one test per set: it always fits.
    if (out.tests <= kMaxFilterTests || scope == FilterScope::kPortRange) {
      out.text = FilterOf(sets, AllIPv4(binds), mask);
      break;
    }
  }
  if (vlanLevel > 0) out.text = VlanFilter(out.text, vlanLevel, vlanId);
  return out;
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

InstalledFilter InstallFilter(const std::vector<TCPAddr>& binds, uint8_t captureSubsampling, int64_t vlanLevel,
                              int64_t vlanId, const std::function<rt::Result<uint32_t>(const std::string&)>& install) {
  InstalledFilter out;
  FilterScope widest = FilterScope::kHostsAndPorts;
  for (;;) {
    out.filter = ChooseFilter(binds, captureSubsampling, vlanLevel, vlanId, widest);
    auto [count, err] = install(out.filter.text);
    out.instructions = count;
    if (!err || !err.Is(pcap::ErrFilterTooLong()) || out.filter.scope == FilterScope::kPortRange) {
      out.err = err;
      return out;
    }
    if (!out.narrowedBySize) out.sizedOut = out.filter.scope;
    out.narrowedBySize = true;
    widest = static_cast<FilterScope>(static_cast<uint8_t>(out.filter.scope) + 1);
  }
}

}  // namespace qx::sniffer
