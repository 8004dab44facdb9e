/*
 * Tests building a SOCKS dialer from a URL and from the proxy environment variables. Recording
 * dialers take the forward and direct roles: each logs "network address" and fails with "<name>
 * <address>", so the address a dialer tries to reach is read off that log or error without any
 * network.
 */
#include <gtest/gtest.h>

#include "agents/net/proxy/per_host.h"
#include "agents/net/proxy/proxy.h"
#include "agents/net/proxy/testing/proxy_test_util.h"

namespace qx::proxy {
namespace {

using testutil::B;
using testutil::Bytes;
using testutil::Cat;
using testutil::ReadN;
using testutil::ReadToClose;
using testutil::RecordingDialer;
using testutil::ScopedDirect;
using testutil::ScopedProxyEnv;
using testutil::ScriptedServer;
using testutil::WriteAll;

// The proxy address a dialer reaches through its forward dialer, read off the
// error of a forward dialer that connects nothing.
std::string ProxyAddressOf(const DialerPtr& d, const std::shared_ptr<RecordingDialer>& forward,
                           const std::string& dest = "example.test:443") {
  // The forward dialer must have been called exactly once by this dial; anything else, or a
  // success, yields a marker text no expectation matches.
  size_t before = forward->calls.size();
  auto r = d->Dial("tcp", dest);
  if (r.ok() || forward->calls.size() != before + 1) return "(not through the forward dialer: " + r.err().String() + ")";
  // Drops the four characters of "tcp ", since Dial here always uses tcp.
  return forward->calls.back().substr(4);  // after "tcp "
}

TEST(FromURL, Table) {
  struct Case {
    std::string url;
    std::string want;  // the proxy address, or the error
    std::string host_after = "";
  };
  // Without a port the default 1080 is used; scheme names match in any case; ports 0, 65536 and an
  // empty port are refused; http and https are not SOCKS; a URL with no host, or no // after the
  // scheme, is invalid.
  const Case cases[] = {
      {"socks5://proxyhost", "proxyhost:1080", "proxyhost:1080"},
      {"socks://proxyhost:9050", "proxyhost:9050", "proxyhost:9050"},
      {"SOCKS5://[::1]", "[::1]:1080", "[::1]:1080"},
      {"socks5://u:p@10.1.1.1:1081", "10.1.1.1:1081"},
      {"socks5://10.1.1.1:0", "proxy: invalid port in 10.1.1.1:0"},
      {"socks5://10.1.1.1:65536", "proxy: invalid port in 10.1.1.1:65536"},
      {"socks5://proxyhost:", "proxy: invalid port in proxyhost:"},
      {"socks5://[::1]:x", ""},  // does not parse as a URL at all (below)
      {"http://proxyhost:3128", "proxy: unknown scheme: http"},
      {"https://proxyhost", "proxy: unknown scheme: https"},
      {"socks5:///path", "proxy: invalid URL"},
      {"//proxyhost:1080", "proxy: invalid URL"},
      {"socks5:proxyhost:1080", "proxy: invalid URL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto u = ParseUrl(c.url);
    // An empty want marks a URL that ParseUrl must reject.
    if (c.want.empty()) {
      EXPECT_FALSE(u.ok());
      continue;
    }
    ASSERT_TRUE(u.ok()) << u.err().String();
    auto forward = std::make_shared<RecordingDialer>("forward");
    auto d = FromURL(*u, forward);
    if (c.want.rfind("proxy:", 0) == 0) {
      ASSERT_FALSE(d.ok());
      EXPECT_EQ(d.err().String(), c.want);
      continue;
    }
    ASSERT_TRUE(d.ok()) << d.err().String();
    EXPECT_EQ(ProxyAddressOf(*d, forward), c.want);
    // After FromURL, u->host is expected to include the port, with 1080 filled in when the URL
    // gave none.
    if (!c.host_after.empty()) {
      EXPECT_EQ(u->host, c.host_after);
    }
  }
}

// Credentials come from the URL's user information, decoded; a user without
// a password authenticates with an empty one.
TEST(FromURL, CredentialsFromTheUserInformation) {
  struct Case {
    const char* userinfo;
    Bytes auth;
  };
  // The SOCKS5 username/password request: version 1, user length 5 and "us@er" (decoded from %40),
  // password length 4 and "p:ss" (from %3A); a bare user sends a zero password length.
  const Case cases[] = {
      {"us%40er:p%3Ass", Cat({B({1, 5}), B("us@er"), B({4}), B("p:ss")})},
      {"u", B({1, 1, 'u', 0})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.userinfo);
    Bytes auth;
    ScriptedServer server([&](int fd) {
      // The client offers two methods, no authentication (0) and username/password (2); the server
      // picks 2 and answers the credentials with a nonzero status, so every dial ends rejected.
      EXPECT_EQ(ReadN(fd, 4), B({5, 2, 0, 2}));
      WriteAll(fd, B({5, 2}));
      auth = ReadN(fd, c.auth.size());
      WriteAll(fd, B({1, 1}));
      ReadToClose(fd);
    });
    auto u = ParseUrl(std::string("socks5://") + c.userinfo + "@" + server.addr());
    ASSERT_TRUE(u.ok());
    auto d = FromURL(*u, std::make_shared<TcpDialer>());
    ASSERT_TRUE(d.ok());
    auto r = (*d)->Dial("tcp", "example.test:443");
    // Joining first makes the handler's write to auth visible before it is compared.
    server.Join();
    EXPECT_EQ(r.err().String(), "proxy: SOCKS5 proxy at " + server.addr() + " rejected username/password");
    EXPECT_EQ(auth, c.auth);
  }
}

TEST(FromEnvironment, Table) {
  struct Case {
    const char* name;
    std::initializer_list<std::pair<const char*, const char*>> env;
    std::string want;  // proxy address, or "direct" for Direct itself
  };
  // SOCKS_SERVER is read first, then ALL_PROXY, then all_proxy; the first usable value wins, a
  // value without a scheme is read as SOCKS with port 1080 by default, and an unusable one passes
  // the turn; with none usable the direct dialer itself comes back.
  const Case cases[] = {
      {"nothing set", {}, "direct"},
      {"only HTTP proxies", {{"HTTP_PROXY", "http://h:3128"}, {"HTTPS_PROXY", "http://h:3128"}}, "direct"},
      {"SOCKS_SERVER without scheme", {{"SOCKS_SERVER", "10.0.0.5"}}, "10.0.0.5:1080"},
      {"SOCKS_SERVER first", {{"SOCKS_SERVER", "s:1"}, {"ALL_PROXY", "a:2"}, {"all_proxy", "b:3"}}, "s:1"},
      {"unusable SOCKS_SERVER falls to ALL_PROXY", {{"SOCKS_SERVER", "http://h:3128"}, {"ALL_PROXY", "socks5://a:2"}},
       "a:2"},
      {"then to all_proxy",
       {{"SOCKS_SERVER", "socks5://h:0"}, {"ALL_PROXY", "socks5://h:bad"}, {"all_proxy", "b:3"}}, "b:3"},
      {"empty values are unset", {{"SOCKS_SERVER", ""}, {"ALL_PROXY", "a:2"}}, "a:2"},
      {"nothing usable", {{"SOCKS_SERVER", "ftp://h"}, {"ALL_PROXY", "socks5://"}, {"all_proxy", "h:99999"}}, "direct"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedProxyEnv env(c.env);
    auto forward = std::make_shared<RecordingDialer>("direct");
    // The recording dialer becomes the direct dialer for this scope, so it is both what a proxy is
    // reached through and what comes back when no proxy is set.
    ScopedDirect direct(forward);
    DialerPtr d = FromEnvironment();
    if (c.want == "direct") {
      EXPECT_EQ(d, forward);
      continue;
    }
    // Without NO_PROXY the result is not wrapped in a per-host choice.
    EXPECT_EQ(dynamic_cast<PerHost*>(d.get()), nullptr);
    EXPECT_EQ(ProxyAddressOf(d, forward), c.want);
  }
}

// NO_PROXY (or else no_proxy) wraps the SOCKS dialer in a per-host choice
// whose bypass is the direct dialer.
TEST(FromEnvironment, NoProxyBypass) {
  for (const char* var : {"NO_PROXY", "no_proxy"}) {
    SCOPED_TRACE(var);
    ScopedProxyEnv env({{"ALL_PROXY", "socks5://sock:1080"}, {var, "db.corp, 10.0.0.0/8"}});
    auto direct = std::make_shared<RecordingDialer>("direct");
    ScopedDirect scoped(direct);
    DialerPtr d = FromEnvironment();
    ASSERT_NE(dynamic_cast<PerHost*>(d.get()), nullptr);
    EXPECT_EQ(d->Dial("tcp", "db.corp:443").err().String(), "direct db.corp:443");
    EXPECT_EQ(d->Dial("tcp", "10.9.9.9:443").err().String(), "direct 10.9.9.9:443");
    // Through the proxy, which the direct dialer reaches.
    EXPECT_EQ(d->Dial("tcp", "api.test:443").err().String(), "direct sock:1080");
  }
  // The upper-case variable wins; an empty one counts as unset.
  ScopedProxyEnv env({{"ALL_PROXY", "sock:1080"}, {"NO_PROXY", ""}, {"no_proxy", "db.corp"}});
  auto direct = std::make_shared<RecordingDialer>("direct");
  ScopedDirect scoped(direct);
  EXPECT_EQ(FromEnvironment()->Dial("tcp", "db.corp:443").err().String(), "direct db.corp:443");
}

}  // namespace
}  // namespace qx::proxy
