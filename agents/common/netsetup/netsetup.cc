#include "agents/common/netsetup/netsetup.h"

#include "agents/common/netsetup/http_proxy.h"
#include "agents/common/netsetup/roots.h"
#include "agents/net/proxy/proxy.h"
#include "agents/net/proxy/url.h"
#include "api-client/transport.h"
#include "core/netaddr/netaddr.h"

namespace qx::common {

namespace {

api_client::DialFunc DialThrough(proxy::DialerPtr d) {
  // The API client takes the descriptor over (and closes it).
  return [d = std::move(d)](const std::string& host, uint16_t port) -> rt::Result<int> {
    auto fd = d->Dial("tcp", netaddr::JoinHostPort(host, std::to_string(port)));
    if (!fd) return fd.err();
    return fd->release();
  };
}

// Step 3: the proxy of the transport. Without a dial function the API client
// connects directly with the transport's connect time-out and keep-alive.
rt::Error ChooseProxy(const std::string& proxy_uri, const proxy::DialerPtr& dialer, api_client::Transport& t) {
  if (proxy_uri.empty()) return {};
  if (proxy_uri == "auto") {
    proxy::DialerPtr d = proxy::FromEnvironment();
    if (d == proxy::Direct) {
      t.proxy = ProxyFromEnvironment();
    } else {
      t.dial = DialThrough(std::move(d));
    }
    return {};
  }
  auto u = proxy::ParseUrl(proxy_uri);
  if (!u) return u.err();
  if (u->scheme == "http" || u->scheme == "https") {
    t.proxy = [text = ProxyText(*u)](const std::string&) -> rt::Result<std::string> { return text; };
    return {};
  }
  if (u->scheme == "socks5" || u->scheme == "socks") {
    auto d = proxy::FromURL(*u, dialer);
    if (!d) return d.err();
    t.dial = DialThrough(std::move(*d));
    return {};
  }
  return rt::Error::New("unknown scheme " + u->scheme);
}

}  // namespace

rt::Error NetSetup(const std::string& proxy_uri, bool override_os_certs) {
  auto dialer = std::make_shared<proxy::TcpDialer>(kConnectTimeout, kKeepAlive);
  api_client::Transport t;
  t.connect_timeout = kConnectTimeout;
  t.keep_alive = kKeepAlive;
  t.tls_handshake_timeout = kTlsHandshakeTimeout;
  t.response_header_timeout = kResponseHeaderTimeout;
  t.request_timeout = kRequestTimeout;
  // A test's own root stays trusted across set-up; it is never an option.
  t.test_ca_file = api_client::DefaultTransport().test_ca_file;

  // The dialers built below dial directly through this one.
  proxy::DialerPtr previous = proxy::Direct;
  proxy::Direct = dialer;
  rt::Error err = ChooseProxy(proxy_uri, dialer, t);
  if (!err && override_os_certs) {
    auto pool = loadCaRootCerts();
    if (pool) {
      t.root_certs_pem = std::string(CompiledInRootsPem());
    } else {
      err = pool.err();
    }
  }
  if (err) {
    proxy::Direct = previous;
    return err;
  }
  api_client::SetDefaultTransport(std::move(t));
  return {};
}

}  // namespace qx::common
