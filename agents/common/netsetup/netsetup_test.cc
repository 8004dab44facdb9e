#include "agents/common/netsetup/netsetup.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "agents/common/netsetup/http_proxy.h"
#include "agents/common/netsetup/roots.h"
#include "agents/net/proxy/proxy.h"
#include "agents/net/proxy/testing/proxy_test_util.h"
#include "api-client/api_client.h"
#include "api-client/testing/test_transport.h"
#include "api-client/transport.h"
#include "config/redact.h"
#include "tests/support/connect_proxy.h"
#include "tests/support/https_server.h"

namespace qx::common {
namespace {

using proxy::testutil::B;
using proxy::testutil::Bytes;
using proxy::testutil::Cat;
using proxy::testutil::ReadN;
using proxy::testutil::ReadToClose;
using proxy::testutil::ScopedProxyEnv;
using proxy::testutil::ScriptedServer;
using proxy::testutil::WriteAll;

// Each test starts from the transport and direct dialer of a fresh process
// and leaves them so.
class NetSetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_direct_ = proxy::Direct;
    api_client::SetDefaultTransport(api_client::Transport{});
  }
  void TearDown() override {
    proxy::Direct = saved_direct_;
    api_client::SetDefaultTransport(api_client::Transport{});
  }

 private:
  proxy::DialerPtr saved_direct_;
};

std::string ProxyFor(const api_client::Transport& t, const std::string& url) {
  if (!t.proxy) return "(no proxy function)";
  auto r = t.proxy(url);
  return r.ok() ? *r : "error: " + r.err().String();
}

// A SOCKS5 proxy that lets one CONNECT through and records the request.
struct ScriptedSocks {
  Bytes request;
  ScriptedServer server{[this](int fd) {
    ReadN(fd, 3);
    WriteAll(fd, B({5, 0}));
    request = ReadN(fd, 5 + 12 + 2);
    WriteAll(fd, Cat({B({5, 0, 0, 1, 127, 0, 0, 1, 0, 1}), B("via socks")}));
    ReadToClose(fd);
  }};
};
const Bytes kExampleTestRequest = Cat({B({5, 1, 0, 3, 12}), B("example.test"), B({0x01, 0xbb})});

std::string ReadText(int fd, size_t n) {
  Bytes b = ReadN(fd, n);
  return std::string(b.begin(), b.end());
}

TEST_F(NetSetupTest, TimeoutsAndNoProxy) {
  ScopedProxyEnv env({{"HTTP_PROXY", "http://env-proxy:3128"}, {"SOCKS_SERVER", "127.0.0.1:1"}});
  ASSERT_FALSE(NetSetup("", false));
  api_client::Transport t = api_client::DefaultTransport();
  // No proxy, whatever the environment says; the client connects directly.
  EXPECT_FALSE(t.proxy);
  EXPECT_FALSE(t.dial);
  EXPECT_EQ(t.connect_timeout, std::chrono::seconds(30));
  EXPECT_EQ(t.keep_alive, std::chrono::seconds(30));
  EXPECT_EQ(t.tls_handshake_timeout, std::chrono::seconds(10));
  EXPECT_EQ(t.response_header_timeout, std::chrono::seconds(30));
  EXPECT_EQ(t.request_timeout, std::chrono::seconds(60));
  EXPECT_EQ(t.root_certs_pem, "");
  EXPECT_NE(dynamic_cast<proxy::TcpDialer*>(proxy::Direct.get()), nullptr);
}

TEST_F(NetSetupTest, HttpProxyUrls) {
  ScopedProxyEnv env({{"HTTPS_PROXY", "http://env-proxy:3128"}});
  const std::pair<const char*, const char*> cases[] = {
      {"http://u:p@proxy.test:3128", "http://u:p@proxy.test:3128"},
      {"http://us%40er:p%3Ass@proxy.test:3128/", "http://us%40er:p%3Ass@proxy.test:3128"},
      {"http://us@er:p@ss@proxy.test:3128/", "http://us%40er:p%40ss@proxy.test:3128"},
      {"HTTP://proxy.test", "http://proxy.test:80"},
      {"https://proxy.test", "https://proxy.test:443"},
      {"http://[::1]", "http://[::1]:80"},
      {"http://[::1]:8080/", "http://[::1]:8080"},
  };
  for (const auto& [uri, want] : cases) {
    SCOPED_TRACE(uri);
    ASSERT_FALSE(NetSetup(uri, false));
    api_client::Transport t = api_client::DefaultTransport();
    EXPECT_FALSE(t.dial);
    // Every request, http or https, whatever the environment says.
    EXPECT_EQ(ProxyFor(t, "https://api.test/api/v2/events"), want);
    EXPECT_EQ(ProxyFor(t, "http://localhost/x"), want);
  }
}

TEST_F(NetSetupTest, SocksProxyUrl) {
  ScriptedSocks socks;
  ASSERT_FALSE(NetSetup("SOCKS5://" + socks.server.addr(), false));
  api_client::Transport t = api_client::DefaultTransport();
  EXPECT_FALSE(t.proxy);
  ASSERT_TRUE(t.dial);
  auto fd = t.dial("example.test", 443);
  ASSERT_TRUE(fd.ok()) << fd.err().String();
  EXPECT_EQ(ReadText(*fd, 9), "via socks");
  ::close(*fd);
  socks.server.Join();
  EXPECT_EQ(socks.request, kExampleTestRequest);
}

TEST_F(NetSetupTest, SocksUrlWithoutPortUses1080) {
  ASSERT_FALSE(NetSetup("socks5://127.0.0.1", false));
  auto r = api_client::DefaultTransport().dial("example.test", 443);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.err().String().find("127.0.0.1:1080"), std::string::npos) << r.err().String();
}

TEST_F(NetSetupTest, AutoPrefersSocksFromTheEnvironment) {
  ScriptedSocks socks;
  ScopedProxyEnv env({{"SOCKS_SERVER", socks.server.addr().c_str()}, {"HTTP_PROXY", "http://env-proxy:3128"}});
  ASSERT_FALSE(NetSetup("auto", false));
  api_client::Transport t = api_client::DefaultTransport();
  EXPECT_FALSE(t.proxy);  // HTTP_PROXY is not used
  ASSERT_TRUE(t.dial);
  auto fd = t.dial("example.test", 443);
  ASSERT_TRUE(fd.ok()) << fd.err().String();
  EXPECT_EQ(ReadText(*fd, 9), "via socks");
  ::close(*fd);
  socks.server.Join();
  EXPECT_EQ(socks.request, kExampleTestRequest);
}

TEST_F(NetSetupTest, AutoSocksBypassGoesDirect) {
  ScriptedServer target([](int fd) { WriteAll(fd, B("direct")); });
  // The SOCKS proxy is never reached: it would see a greeting instead of silence.
  ScriptedServer socks([](int fd) { ADD_FAILURE() << "reached the proxy: " << ReadN(fd, 3).size(); }, 0);
  ScopedProxyEnv env({{"ALL_PROXY", ("socks5://" + socks.addr()).c_str()}, {"NO_PROXY", "127.0.0.1"}});
  ASSERT_FALSE(NetSetup("auto", false));
  auto fd = api_client::DefaultTransport().dial("127.0.0.1", target.port());
  ASSERT_TRUE(fd.ok()) << fd.err().String();
  EXPECT_EQ(ReadText(*fd, 6), "direct");
  ::close(*fd);
}

TEST_F(NetSetupTest, AutoHttpProxiesFromTheEnvironment) {
  struct Case {
    const char* name;
    std::initializer_list<std::pair<const char*, const char*>> env;
    std::vector<std::pair<const char*, const char*>> want;  // request URL -> proxy
  };
  const Case cases[] = {
      {"both, with NO_PROXY",
       {{"HTTP_PROXY", "http://u:p@hp.test:3128"},
        {"HTTPS_PROXY", "sp.test:8443"},
        {"NO_PROXY", "internal.test, 10.0.0.0/8,.sub.test"}},
       {{"https://api.test/api/v2/x", "http://sp.test:8443"},
        {"http://api.test/x", "http://u:p@hp.test:3128"},
        {"https://internal.test/x", ""},
        {"https://db.internal.test/x", ""},
        {"https://notinternal.test/x", "http://sp.test:8443"},
        {"https://sub.test/x", "http://sp.test:8443"},
        {"https://a.sub.test/x", ""},
        {"https://10.1.2.3/x", ""},
        {"https://localhost:8443/x", ""},
        {"https://127.0.0.1/x", ""},
        {"https://[::1]/x", ""}}},
      {"lower-case names; HTTP_PROXY serves https too",
       {{"http_proxy", "hp.test:3128"}, {"no_proxy", "API.TEST:443"}},
       {{"https://api.test/x", ""}, {"https://api.test:8443/x", "http://hp.test:3128"}, {"http://x.test/", "http://hp.test:3128"}}},
      {"upper case first", {{"HTTPS_PROXY", "https://up.test"}, {"https_proxy", "http://low.test"}},
       {{"https://api.test/x", "https://up.test:443"}, {"http://api.test/x", ""}}},
      {"NO_PROXY *", {{"HTTPS_PROXY", "sp.test:8443"}, {"NO_PROXY", "*"}}, {{"https://api.test/x", ""}}},
      {"nothing set", {}, {{"https://api.test/x", ""}, {"http://api.test/x", ""}}},
      {"unusable value",
       {{"HTTPS_PROXY", "socks5://u:secret@sp.test:1080"}, {"HTTP_PROXY", "http://u:secret@h:bad"}},
       {{"https://api.test/x",
         "error: invalid proxy address \"socks5://********@sp.test:1080\": unsupported proxy scheme \"socks5\""},
        {"http://api.test/x",
         "error: invalid proxy address \"http://********@h:bad\": parse \"http://********@h:bad\": invalid port "
         "\":bad\" after host"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedProxyEnv env(c.env);
    ASSERT_FALSE(NetSetup("auto", false));
    api_client::Transport t = api_client::DefaultTransport();
    EXPECT_FALSE(t.dial);
    for (const auto& [url, want] : c.want) EXPECT_EQ(ProxyFor(t, url), want) << url;
  }
}

// The environment is read at set-up, not at each request.
TEST_F(NetSetupTest, AutoReadsTheEnvironmentOnce) {
  api_client::Transport t;
  {
    ScopedProxyEnv env({{"HTTPS_PROXY", "sp.test:8443"}});
    ASSERT_FALSE(NetSetup("auto", false));
    t = api_client::DefaultTransport();
  }
  EXPECT_EQ(ProxyFor(t, "https://api.test/x"), "http://sp.test:8443");
}

// A failure installs nothing: the transport and the direct dialer stay.
TEST_F(NetSetupTest, FailuresInstallNothing) {
  api_client::Transport before;
  before.test_ca_file = "/tmp/sentinel.pem";
  before.connect_timeout = std::chrono::milliseconds(7);
  before.proxy = [](const std::string&) -> rt::Result<std::string> { return std::string("http://sentinel:1"); };
  api_client::SetDefaultTransport(before);
  proxy::DialerPtr direct_before = proxy::Direct;

  const std::pair<const char*, const char*> cases[] = {
      {"ftp://x", "unknown scheme ftp"},
      {"proxy.corp:3128", "unknown scheme proxy.corp"},
      {"http://u:secret@h:bad", R"(parse "http://********@h:bad": invalid port ":bad" after host)"},
      {"://x", R"(parse "://x": missing protocol scheme)"},
      {"socks5://h:0", "proxy: invalid port in h:0"},
      {"socks5:///x", "proxy: invalid URL"},
  };
  for (const auto& [uri, want] : cases) {
    SCOPED_TRACE(uri);
    for (bool certs : {false, true}) {
      rt::Error err = NetSetup(uri, certs);
      ASSERT_TRUE(err);
      EXPECT_EQ(err.String(), want);
      api_client::Transport t = api_client::DefaultTransport();
      EXPECT_EQ(t.test_ca_file, "/tmp/sentinel.pem");
      EXPECT_EQ(t.connect_timeout, std::chrono::milliseconds(7));
      EXPECT_EQ(t.root_certs_pem, "");
      EXPECT_EQ(ProxyFor(t, "https://api.test/"), "http://sentinel:1");
      EXPECT_EQ(proxy::Direct, direct_before);
    }
  }
}

TEST_F(NetSetupTest, CompiledInRootsOnRequest) {
  api_client::Transport with_test_ca;
  with_test_ca.test_ca_file = "/tmp/test-ca.pem";
  api_client::SetDefaultTransport(with_test_ca);

  ASSERT_FALSE(NetSetup("", true));
  api_client::Transport t = api_client::DefaultTransport();
  EXPECT_EQ(t.root_certs_pem, CompiledInRootsPem());
  EXPECT_NE(t.root_certs_pem.find("-----BEGIN CERTIFICATE-----"), std::string::npos);
  // The tests' own root survives set-up.
  EXPECT_EQ(t.test_ca_file, "/tmp/test-ca.pem");

  ASSERT_FALSE(NetSetup("", false));
  EXPECT_EQ(api_client::DefaultTransport().root_certs_pem, "");
}

// Which API requests reach an HTTP proxy, made by the real client after
// set-up: only the set-up's bypass rules decide, never libcurl's own reading
// of NO_PROXY (which would bypass an explicit proxy, honour "*" there, and
// send "vm" direct for ".vm").
TEST_F(NetSetupTest, NoProxyRulesAgainstARecordingProxy) {
  testsupport::HttpsServer api;
  api_client::TrustTestServer trust(api.CaFile());
  testsupport::ConnectProxy proxy;
  const std::string port = std::to_string(api.Port());
  // In auto mode HTTPS_PROXY names the proxy; otherwise proxy-uri does.
  struct Case {
    const char* name;
    bool auto_mode;
    const char* no_proxy_variable;
    const char* no_proxy;
    const char* host;  // of the API; api.qx.invalid is reachable through the proxy only
    bool via_proxy;
  };
  const Case cases[] = {
      {"explicit proxy, NO_PROXY names the API", false, "NO_PROXY", "api.qx.invalid", "api.qx.invalid", true},
      {"explicit proxy, NO_PROXY=*", false, "NO_PROXY", "*", "api.qx.invalid", true},
      {"explicit proxy, no_proxy=.qx.invalid", false, "no_proxy", ".qx.invalid", "api.qx.invalid", true},
      {"auto, no_proxy=.vm, host vm", true, "no_proxy", ".vm", "vm", true},
      {"auto, no_proxy=.qx.invalid, host qx.invalid", true, "no_proxy", ".qx.invalid", "qx.invalid", true},
      {"auto, no_proxy=.qx.invalid, a host under it", true, "no_proxy", ".qx.invalid", "api.qx.invalid", false},
      {"auto, NO_PROXY=qx.invalid, a host under it", true, "NO_PROXY", "qx.invalid", "api.qx.invalid", false},
      {"auto, NO_PROXY=*", true, "NO_PROXY", "*", "api.qx.invalid", false},
      {"auto, NO_PROXY for another port", true, "NO_PROXY", "api.qx.invalid:1", "api.qx.invalid", true},
      {"auto, NO_PROXY for another host", true, "NO_PROXY", "example.com", "api.qx.invalid", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedProxyEnv env({{c.no_proxy_variable, c.no_proxy}});
    if (c.auto_mode) ::setenv("HTTPS_PROXY", proxy.URL().c_str(), 1);
    ASSERT_FALSE(NetSetup(c.auto_mode ? "auto" : proxy.URL(), false));
    const size_t before = proxy.Requests().size();
    const int connections_before = proxy.Connections();
    api_client::Client client("tok", std::string("https://") + c.host + ":" + port + "/api");
    api_client::Reply r = client.Events.Create(api_client::Event{});
    if (c.via_proxy) {
      auto seen = proxy.Requests();
      EXPECT_EQ(seen.size(), before + 1) << r.Err.String();
      EXPECT_EQ(seen.empty() ? "" : seen.back().target, c.host + (":" + port));
      // The test proxy reaches api.qx.invalid, whose name the server's certificate carries.
      if (std::string(c.host) == "api.qx.invalid") {
        EXPECT_FALSE(r.Err) << r.Err.String();
      }
    } else {
      // Direct: the request fails on the name, which never resolves.
      EXPECT_EQ(proxy.Connections(), connections_before) << r.Err.String();
    }
  }
}

// A proxy password with a raw "@" reads as the URL rules read it (the user
// information runs to the last "@"), and the proxy gets those credentials.
TEST_F(NetSetupTest, ProxyPasswordWithARawAt) {
  testsupport::HttpsServer api;
  api_client::TrustTestServer trust(api.CaFile());
  testsupport::ConnectProxy proxy;
  proxy.RequireAuthorization("Basic dXNlcjpwQHNz");  // user:p@ss
  ASSERT_FALSE(NetSetup(proxy.URL("user:p@ss@"), false));
  api_client::Client client("tok", "https://api.qx.invalid:" + std::to_string(api.Port()) + "/api");
  api_client::Reply r = client.Events.Create(api_client::Event{});
  ASSERT_FALSE(r.Err) << r.Err.String();
  ASSERT_EQ(proxy.Requests().size(), 1u);
  EXPECT_EQ(proxy.Requests()[0].proxy_authorization, "Basic dXNlcjpwQHNz");
  EXPECT_EQ(api.RequestCount(), 1u);
}

// The "bad proxy:" text as the operator reads it: the parser's complaint with
// the credentials masked, and the offending character of a host name shown.
TEST_F(NetSetupTest, ParseErrorsAsTheOperatorReadsThem) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://proxy host:3128", R"(parse "http://********": invalid character " " in host name)"},
      {"socks5://bob:hunter2@x y", R"(parse "socks5://********@x y": invalid character " " in host name)"},
      {"http://bob:hun ter2@x y", R"(parse "http://********@x y": invalid character " " in host name)"},
      {"http://bob ab/x@proxy", R"(parse "http://********@proxy": invalid character "********" in host name)"},
      {"http://bob:hun ter2/x@proxy", R"(parse "http://********@proxy": invalid port "********" after host)"},
      {"http://bob:hunter2", R"(parse "http://********": invalid port "********" after host)"},
      {"http://bob:hun#ter2@proxy", R"(parse "http://********": invalid port "********" after host)"},
      {"http://bob:hun ter2@proxy", R"(parse "http://********@proxy": net/url: invalid userinfo)"},
  };
  for (const auto& [uri, want] : cases) {
    rt::Error err = NetSetup(uri, false);
    ASSERT_TRUE(err) << uri;
    EXPECT_EQ(config::RedactUriIn(err.String(), uri), want) << uri;
  }
}

TEST(NoProxy, Matching) {
  NoProxy np("example.com, .sub.test, *.star.test, 10.0.0.0/8, 192.168.1.1, 192.168.1.2:8080, host.test:443, [::5]:80, ,");
  struct Case {
    const char* host;
    const char* port;
    bool use_proxy;
  };
  const Case cases[] = {
      {"example.com", "443", false},      {"www.example.com", "443", false}, {"EXAMPLE.COM", "443", false},
      {"badexample.com", "443", true},    {"sub.test", "443", true},         {"a.sub.test", "443", false},
      {"star.test", "443", true},         {"a.star.test", "443", false},     {"10.9.8.7", "443", false},
      {"11.0.0.1", "443", true},          {"192.168.1.1", "1", false},       {"192.168.1.2", "8080", false},
      {"192.168.1.2", "443", true},       {"host.test", "443", false},       {"host.test", "80", true},
      {"::5", "80", false},               {"::5", "443", true},              {"localhost", "443", false},
      {"127.1.2.3", "443", false},        {"::1", "443", false},             {"api.test", "443", true},
      // This host in its other forms, judged as the API client judges it.
      {"LOCALHOST", "443", false},        {"::ffff:127.0.0.1", "443", false}, {"[::1]", "443", false},
      {"::ffff:11.0.0.1", "443", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(np.UseProxy(c.host, c.port), c.use_proxy) << c.host << ":" << c.port;
  }
  EXPECT_TRUE(NoProxy("").UseProxy("api.test", "443"));
  EXPECT_FALSE(NoProxy(" * ").UseProxy("api.test", "443"));
}

}  // namespace
}  // namespace qx::common
