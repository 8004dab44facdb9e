// The HTTP proxy of an API request: a fixed proxy URL, or the one the
// HTTP_PROXY, HTTPS_PROXY and NO_PROXY variables choose.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "agents/net/proxy/url.h"
#include "api-client/transport.h"
#include "core/netaddr/netaddr.h"

namespace qx::common {

// A NO_PROXY list for HTTP proxies: "*" (everything), IP addresses and CIDR
// networks, and names, where "example.com" matches that name and every name
// under it, ".example.com" and "*.example.com" only the names under it. Any
// entry may end in ":port", which then must match too. Names are compared
// without regard to case. localhost and loopback addresses never use a proxy.
class NoProxy {
 public:
  explicit NoProxy(std::string_view list);
  // Whether a request to host (without brackets) and port goes through the proxy.
  bool UseProxy(std::string_view host, std::string_view port) const;

 private:
  struct IPMatch {
    netaddr::IP ip;
    std::string port;
  };
  struct DomainMatch {
    std::string suffix;  // with its leading "."
    std::string port;
    bool match_host;  // the name without the leading "." matches too
  };
  bool all_ = false;
  std::vector<netaddr::IPNet> networks_;
  std::vector<IPMatch> ips_;
  std::vector<DomainMatch> domains_;
};

// The proxy text that an HTTP proxy URL gives the API client:
// scheme://[userinfo@]host:port, with the user information escaped again
// and the scheme's default port (80 for http, 443 for https) when the URL
// names none.
std::string ProxyText(const proxy::Url& u);

// The environment's HTTP proxies, read now: HTTPS_PROXY (or https_proxy) for
// https URLs, HTTP_PROXY (or http_proxy) for the others and for https URLs
// when the former are unset; hosts matched by NO_PROXY (or no_proxy) go
// direct. A value without a scheme is read as an http URL.
api_client::ProxyFunc ProxyFromEnvironment();

}  // namespace qx::common
