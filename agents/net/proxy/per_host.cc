/*
 * Routes each dial by its destination host: Dial splits the address, DialerFor picks the bypass
 * dialer for a listed host and the default otherwise, and the chosen dialer gets the network and
 * whole address unchanged. AddFromString sorts entries into networks, addresses, zones and names.
 */
#include "agents/net/proxy/per_host.h"

#include "core/strs/strs.h"

namespace qx::proxy {

rt::Result<os::UniqueFd> PerHost::Dial(const std::string& network, const std::string& address) {
  auto hp = netaddr::SplitHostPort(address);
  // An address that does not split fails before either dialer is called.
  if (!hp) return hp.err();
  return DialerFor(hp->host)->Dial(network, address);
}

// An address literal is matched against networks and addresses only; a name
// against zones and host names only, byte for byte.
const DialerPtr& PerHost::DialerFor(const std::string& host) const {
  if (std::optional<netaddr::IP> ip = netaddr::ParseIP(host)) {
    for (const netaddr::IPNet& net : bypass_networks_) {
      if (net.Contains(*ip)) return bypass_;
    }
    for (const netaddr::IP& b : bypass_ips_) {
      if (netaddr::Equal(b, *ip)) return bypass_;
    }
    return def_;
  }
  for (const std::string& zone : bypass_zones_) {
    // Zones always start with '.', so ".corp" matches "db.corp" but not "badcorp", and substr(1)
    // gives "corp" for the zone's own name.
    if (host.ends_with(zone) || host == std::string_view(zone).substr(1)) return bypass_;
  }
  for (const std::string& h : bypass_hosts_) {
    if (h == host) return bypass_;
  }
  return def_;
}

void PerHost::AddFromString(std::string_view list) {
  size_t pos = 0;
  // <= lets the text after the last comma, or a list without commas, be handled; pos then passes
  // the end.
  while (pos <= list.size()) {
    size_t comma = list.find(',', pos);
    if (comma == std::string_view::npos) comma = list.size();
    std::string_view part = strs::TrimSpace(list.substr(pos, comma - pos));
    pos = comma + 1;
    if (part.empty()) continue;
    if (part.find('/') != std::string_view::npos) {
      if (std::optional<netaddr::IPNet> net = netaddr::ParseCIDR(part)) AddNetwork(*net);
      continue;
    }
    if (std::optional<netaddr::IP> ip = netaddr::ParseIP(part)) {
      AddIP(*ip);
      continue;
    }
    // Only "*." marks a zone here; a bare ".corp" entry is added as a host name.
    if (part.substr(0, 2) == "*.") {
      AddZone(std::string(part.substr(1)));
      continue;
    }
    AddHost(std::string(part));
  }
}

void PerHost::AddZone(std::string zone) {
  // Worked: "corp." becomes "corp" and then ".corp".
  if (!zone.empty() && zone.back() == '.') zone.pop_back();
  if (zone.empty() || zone[0] != '.') zone.insert(zone.begin(), '.');
  bypass_zones_.push_back(std::move(zone));
}

void PerHost::AddHost(std::string host) {
  if (!host.empty() && host.back() == '.') host.pop_back();
  bypass_hosts_.push_back(std::move(host));
}

}  // namespace qx::proxy
