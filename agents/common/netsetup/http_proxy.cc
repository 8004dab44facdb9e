/*
 * Picks the HTTP proxy of an API request. NoProxy splits a NO_PROXY list once into networks, IP
 * entries and domain suffixes, and UseProxy checks a host and port against them.
 * ProxyFromEnvironment reads the variables once and returns a function that, per request URL,
 * chooses the https or http value, consults NoProxy and turns the value into proxy text.
 */
#include "agents/common/netsetup/http_proxy.h"

#include <cstdlib>

#include "config/redact.h"
#include "core/gofmt/gofmt.h"
#include "core/strs/strs.h"

namespace qx::common {

namespace {

const char* DefaultPort(const std::string& scheme) { return scheme == "https" ? "443" : "80"; }

// The host (without brackets) and port of a URL's host text, with the
// scheme's default port when it names none.
netaddr::HostPort HostAndPort(const proxy::Url& u) {
  netaddr::HostPort out;
  // "[::1]:8080" splits into host "::1" and port "8080"; "example.com" has no port, so the split
  // fails and the whole text is the host.
  if (auto hp = netaddr::SplitHostPort(u.host)) {
    out = std::move(*hp);
  } else {
    out.host = netaddr::Unbracket(u.host);  // no port
  }
  // An https URL without a port gets "443", so a NO_PROXY entry like "host:443" still matches it.
  if (out.port.empty()) out.port = DefaultPort(u.scheme);
  return out;
}

// The first non-empty of two variables, upper-case first.
std::string Getenv2(const char* upper, const char* lower) {
  // An upper-case variable set to the empty text falls through to the lower-case one.
  for (const char* name : {upper, lower}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return v;
  }
  return {};
}

rt::Result<std::string> ProxyFromValue(const std::string& value) {
  auto invalid = [&](const std::string& why) {
    return rt::Error::New("invalid proxy address " + gofmt::Quote(config::RedactUserinfo(value)) + ": " + why);
  };
  // A value without a scheme ("proxy.corp:3128") is an http URL.
  const bool has_scheme = value.find("://") != std::string::npos;
  auto u = proxy::ParseUrl(has_scheme ? value : "http://" + value);
  if (!u) return invalid(u.err().String());
  // A socks value fails here, with the user information redacted from the error text.
  if (u->scheme != "http" && u->scheme != "https") return invalid("unsupported proxy scheme " + gofmt::Quote(u->scheme));
  return ProxyText(*u);
}

}  // namespace

NoProxy::NoProxy(std::string_view list) {
  size_t pos = 0;
  // Uses <= so the text after the last comma is read too; an empty list yields one empty entry and
  // stops.
  while (pos <= list.size()) {
    size_t comma = list.find(',', pos);
    if (comma == std::string_view::npos) comma = list.size();
    std::string p = strs::ToLower(strs::TrimSpace(list.substr(pos, comma - pos)));
    pos = comma + 1;
    if (p.empty()) continue;
    if (p == "*") {
      all_ = true;
      return;
    }
    if (auto net = netaddr::ParseCIDR(p)) {
      networks_.push_back(*net);
      continue;
    }
    std::string host = p, port;
    if (auto hp = netaddr::SplitHostPort(p)) {
      // An entry such as ":8080" names only a port and is skipped.
      if (hp->host.empty()) continue;
      host = hp->host;
      port = hp->port;
    }
    if (auto ip = netaddr::ParseIP(host)) {
      ips_.push_back({*ip, port});
      continue;
    }
    // "*.example.com" becomes ".example.com" and matches only names under it; "example.com"
    // becomes ".example.com" with match_host set, so the bare name matches too.
    if (host.substr(0, 2) == "*.") host = host.substr(1);
    bool match_host = host[0] != '.';
    if (match_host) host = "." + host;
    domains_.push_back({host, port, match_host});
  }
}

bool NoProxy::UseProxy(std::string_view host_in, std::string_view port) const {
  std::string host = strs::ToLower(strs::TrimSpace(host_in));
  if (netaddr::IsLoopbackHost(host)) return false;
  std::optional<netaddr::IP> ip = netaddr::ParseIP(host);
  if (all_) return false;
  if (ip) {
    for (const netaddr::IPNet& n : networks_) {
      if (n.Contains(*ip)) return false;
    }
    for (const IPMatch& m : ips_) {
      if (netaddr::Equal(m.ip, *ip) && (m.port.empty() || m.port == port)) return false;
    }
  }
  for (const DomainMatch& m : domains_) {
    // With suffix ".example.com", "api.example.com" matches by suffix, "example.com" only through
    // match_host, and "badexample.com" not at all.
    if (host.ends_with(m.suffix) || (m.match_host && host == std::string_view(m.suffix).substr(1))) {
      if (m.port.empty() || m.port == port) return false;
    }
  }
  return true;
}

std::string ProxyText(const proxy::Url& u) {
  netaddr::HostPort hp = HostAndPort(u);
  std::string out = u.scheme + "://";
  // Escaped again: a password written with a raw "@" would otherwise end
  // the user information early for the API client's URL reader.
  if (u.has_user) out += u.EscapedUserinfo() + "@";
  return out + netaddr::JoinHostPort(hp.host, hp.port);
}

api_client::ProxyFunc ProxyFromEnvironment() {
  const std::string http_proxy = Getenv2("HTTP_PROXY", "http_proxy");
  const std::string https_proxy = Getenv2("HTTPS_PROXY", "https_proxy");
  const NoProxy no_proxy(Getenv2("NO_PROXY", "no_proxy"));
  // The variables were read once above and are captured by value; later changes to the environment
  // are not seen.
  return [=](const std::string& url) -> rt::Result<std::string> {
    auto u = proxy::ParseUrl(url);
    if (!u) return u.err();
    // An https URL uses the HTTPS value when it is set and falls back to the HTTP value otherwise.
    const std::string& value = u->scheme == "https" && !https_proxy.empty() ? https_proxy : http_proxy;
    if (value.empty()) return std::string();
    netaddr::HostPort hp = HostAndPort(*u);
    if (!no_proxy.UseProxy(hp.host, hp.port)) return std::string();
    return ProxyFromValue(value);
  };
}

}  // namespace qx::common
