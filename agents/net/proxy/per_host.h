// A dialer that sends some destinations around the proxy: those listed by
// IP network, IP address, domain zone or host name.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "agents/net/proxy/proxy.h"
#include "core/netaddr/netaddr.h"

namespace qx::proxy {

class PerHost : public Dialer {
 public:
  // def serves every destination that is not listed; bypass the listed ones.
  PerHost(DialerPtr def, DialerPtr bypass) : def_(std::move(def)), bypass_(std::move(bypass)) {}

  rt::Result<os::UniqueFd> Dial(const std::string& network, const std::string& address) override;

  // Adds the entries of a comma-separated list such as NO_PROXY:
  // "10.0.0.0/8" a network, "::1" an address, "*.corp" the zone ".corp",
  // anything else a host name. Entries are trimmed; empty ones and networks
  // that do not parse are skipped.
  void AddFromString(std::string_view list);
  void AddNetwork(const netaddr::IPNet& net) { bypass_networks_.push_back(net); }
  void AddIP(const netaddr::IP& ip) { bypass_ips_.push_back(ip); }
  // ".corp" (or "corp", or "corp.") matches corp and every name under it.
  void AddZone(std::string zone);
  // An exact name; one trailing "." is dropped.
  void AddHost(std::string host);

 private:
  const DialerPtr& DialerFor(const std::string& host) const;

  DialerPtr def_;
  DialerPtr bypass_;
  std::vector<netaddr::IPNet> bypass_networks_;
  std::vector<netaddr::IP> bypass_ips_;
  std::vector<std::string> bypass_zones_;
  std::vector<std::string> bypass_hosts_;
};

}  // namespace qx::proxy
