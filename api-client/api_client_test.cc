#include "api-client/api_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <thread>

#include "api-client/testing/test_transport.h"
#include "api-client/transport.h"
#include "core/sock/sock.h"
#include "tests/support/connect_proxy.h"
#include "tests/support/https_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/loopback.h"
#include "tests/support/threads.h"

namespace qx::api_client {
namespace {

using testsupport::HttpReply;
using testsupport::HttpsServer;

// Trusts the server's own root and restores the process transport afterwards.
class ApiClientTest : public ::testing::Test {
 protected:
  std::unique_ptr<Client> NewTestClient(const std::string& base = "") {
    return std::make_unique<Client>("tok-123", base.empty() ? server_.BaseURL() + "/api" : base);
  }
  void ChangeTransport(const std::function<void(Transport&)>& f) {
    Transport t = DefaultTransport();
    f(t);
    SetDefaultTransport(t);
  }

  HttpsServer server_;
  TrustTestServer trust_{server_.CaFile()};
};

TEST_F(ApiClientTest, CheckInSendsTheExactRequest) {
  auto c = NewTestClient();
  AgentStatus st;
  st.Pid = 4242;
  st.Version = "1.0.0";
  st.Started = 1700000000;
  st.Sha = "abc";
  st.Ts = 1700000060;
  st.Tasks = {{"SampleMetrics", "OK", "", 1700000059}, {"Pcap", "Error", "ev<1>", 1700000001}};
  const Stats before = GetStats();

  Reply r = c->Agents.CheckIn(42, "qx-cassa-query", st);

  ASSERT_FALSE(r.Err) << r.Err.String();
  ASSERT_TRUE(r.Response);
  EXPECT_EQ(r.Response->StatusCode, 200);
  EXPECT_EQ(r.Response->Status, "200 OK");
  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& q = reqs[0];
  EXPECT_EQ(q.method, "POST");
  EXPECT_EQ(q.target, "/api/v2/hosts/42/agents/qx-cassa-query/checkin");
  EXPECT_EQ(q.Header("Accept"), "application/json");
  EXPECT_EQ(q.Header("Cache-Control"), "no-cache, no-store");
  EXPECT_EQ(q.Header("Pragma"), "no-cache");
  EXPECT_EQ(q.Header("Authorization"), "Bearer tok-123");
  EXPECT_EQ(q.Header("User-Agent"), "tarnwick-api-client/v0.2.4");
  EXPECT_EQ(q.Header("Content-Type"), "application/json");
  EXPECT_EQ(q.Header("Content-Encoding"), "gzip");
  EXPECT_EQ(q.Header("Accept-Encoding"), "gzip");
  EXPECT_EQ(q.Header("Content-Length"), std::to_string(q.body.size()));
  EXPECT_EQ(q.HeaderCount("Accept"), 1);
  EXPECT_EQ(q.HeaderCount("Content-Type"), 1);
  EXPECT_FALSE(q.HasHeader("Expect"));
  EXPECT_EQ(q.GunzippedBody(),
            R"({"pid":4242,"version":"1.0.0","started":1700000000,"sha":"abc","ts":1700000060,"tasks":[)"
            R"({"name":"SampleMetrics","status":"OK","event":"","ts":1700000059},)"
            R"({"name":"Pcap","status":"Error","event":"ev\u003c1\u003e","ts":1700000001}]})");

  const Stats after = GetStats();
  EXPECT_EQ(after.Requests - before.Requests, 1u);
  EXPECT_EQ(after.BytesSent - before.BytesSent, q.body.size());
  EXPECT_EQ(after.BytesPerEndpoint.at("hosts") -
                (before.BytesPerEndpoint.count("hosts") ? before.BytesPerEndpoint.at("hosts") : 0),
            q.body.size());
}

TEST_F(ApiClientTest, EventWithEmptyOptionalFieldsLeavesThemOut) {
  auto c = NewTestClient();
  Event e;
  e.Start = 1700000000;
  e.UUID = "0123456789abcdef0123456789abcdef";
  e.Host = 18446744073709551615u;
  e.Type = "Agent Startup";
  e.Level = "info";
  e.Digest = 5;
  e.Message = "qx-cassa-query starting version 1.0.0";
  ASSERT_FALSE(c->Events.Create(e).Err);

  Event full = e;
  full.Category = "cat";
  full.Metric = "m";
  full.Duration = 1e6;
  full.Score = 1.5e-05;
  full.Meta = "a&b";
  full.Action = "act";
  full.Alert = 3;
  full.Internal = true;
  ASSERT_FALSE(c->Events.Create(full).Err);

  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target, "/api/v2/events");
  EXPECT_EQ(reqs[0].GunzippedBody(),
            R"({"start":1700000000,"uuid":"0123456789abcdef0123456789abcdef","host":18446744073709551615,)"
            R"("type":"Agent Startup","metric":"","duration":0,"level":"info","score":0,"digest":"5",)"
            R"("message":"qx-cassa-query starting version 1.0.0","meta":""})");
  EXPECT_EQ(reqs[1].GunzippedBody(),
            R"({"start":1700000000,"uuid":"0123456789abcdef0123456789abcdef","host":18446744073709551615,)"
            R"("type":"Agent Startup","category":"cat","metric":"m","duration":1e+06,"level":"info",)"
            R"("score":1.5e-05,"digest":"5","message":"qx-cassa-query starting version 1.0.0",)"
            R"("meta":"a\u0026b","action":"act","alert":3,"internal":true})");
}

TEST_F(ApiClientTest, OtherServicesSendTheirRecords) {
  auto c = NewTestClient();
  ConfigData cfg;
  cfg.Elems["b"] = {"2", false};
  cfg.Elems["a"] = {"********", true};
  ASSERT_FALSE(c->Agents.ReportConfig(7, "qx-cassa-query", cfg).Err);
  ASSERT_FALSE(c->Queries
                   .BulkCreate({{18446744073709551615u, 1700000000, "cassa", "select * from t where a = ?"},
                                {1, 2, "cassa", "<\xff>"}})
                   .Err);
  ASSERT_FALSE(c->Queries.BulkCreate({}).Err);
  ASSERT_FALSE(c->Agents.SendProfile(7, "qx-cassa-query", "cpu", std::string("\x00\xfb\xff", 3)).Err);

  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].method, "PUT");
  EXPECT_EQ(reqs[0].target, "/api/v2/hosts/7/agents/qx-cassa-query/config/current?version=1");
  EXPECT_EQ(reqs[0].GunzippedBody(),
            R"({"Elems":{"a":{"Value":"********","Sensitive":true},"b":{"Value":"2","Sensitive":false}}})");
  EXPECT_EQ(reqs[1].method, "PUT");
  EXPECT_EQ(reqs[1].target, "/api/v2/queries");
  EXPECT_EQ(
      reqs[1].GunzippedBody(),
      R"([{"id":"18446744073709551615","created":1700000000,"type":"cassa","digest":"select * from t where a = ?"},)"
      R"({"id":"1","created":2,"type":"cassa","digest":"\u003c\ufffd\u003e"}])");
  EXPECT_EQ(reqs[2].GunzippedBody(), "[]");
  EXPECT_EQ(reqs[3].method, "POST");
  EXPECT_EQ(reqs[3].target, "/api/v2/hosts/7/agents/qx-cassa-query/profiles/cpu");
  EXPECT_EQ(reqs[3].GunzippedBody(), R"("APv/")");
}

TEST_F(ApiClientTest, RedirectsAreRefusedAfterOneRequest) {
  auto c = NewTestClient();
  HttpReply moved;
  moved.status = 302;
  moved.reason = "Found";
  moved.headers = {{"Location", server_.BaseURL() + "/elsewhere"}};
  server_.Reply(moved);
  Reply r = c->Agents.CheckIn(1, "qx-cassa-query", {});
  ASSERT_TRUE(r.Err);
  const std::string& msg = r.Err.String();
  const std::string tail = "api-client does not follow HTTP redirects";
  ASSERT_GE(msg.size(), tail.size());
  EXPECT_EQ(msg.substr(msg.size() - tail.size()), tail) << msg;
  ASSERT_TRUE(r.Response);
  EXPECT_EQ(r.Response->StatusCode, 302);
  EXPECT_EQ(server_.RequestCount(), 1u);

  // A redirect status without a place to go is an ordinary error status.
  HttpReply nowhere;
  nowhere.status = 301;
  nowhere.reason = "Moved Permanently";
  server_.Reply(nowhere);
  r = c->Agents.CheckIn(1, "qx-cassa-query", {});
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Err.String(), "HTTP Status Code: 301 Moved Permanently");
  EXPECT_EQ(server_.RequestCount(), 2u);
}

TEST_F(ApiClientTest, StatusesAboveTwoNinetyNineAreErrorsWithTheReply) {
  auto c = NewTestClient();
  struct Case {
    int status;
    const char* reason;
    std::string body;
    const char* want_err;  // empty: none
  };
  const Case cases[] = {
      {500, "Internal Server Error", R"({"error":"boom"})", "HTTP Status Code: 500 Internal Server Error"},
      {404, "Not Found", "", "HTTP Status Code: 404 Not Found"},
      {204, "No Content", "", ""},
      {202, "Accepted", "not json at all", ""},  // a check-in reads no reply
  };
  for (const auto& cs : cases) {
    HttpReply rep;
    rep.status = cs.status;
    rep.reason = cs.reason;
    rep.body = cs.body;
    server_.Reply(rep);
    Reply r = c->Agents.CheckIn(1, "qx-cassa-query", {});
    EXPECT_EQ(r.Err.String(), cs.want_err) << cs.status;
    ASSERT_TRUE(r.Response) << cs.status;
    EXPECT_EQ(r.Response->StatusCode, cs.status);
    EXPECT_EQ(r.Response->Status, std::to_string(cs.status) + " " + cs.reason);
  }
}

TEST_F(ApiClientTest, ConfigurationFetchDecodesAnObjectOfStrings) {
  auto c = NewTestClient();
  struct Case {
    const char* name;
    HttpReply reply;
    std::optional<std::map<std::string, std::string>> want;
    std::string want_err_part;  // empty: no error
  };
  auto reply = [](std::string body, bool chunked = false, bool gzip = false) {
    HttpReply r;
    r.body = std::move(body);
    r.chunked = chunked;
    r.gzip = gzip;
    return r;
  };
  std::vector<Case> cases = {
      {"plain", reply(R"({"binding":"127.0.0.1:9042","log-level":"6"})"),
       std::map<std::string, std::string>{{"binding", "127.0.0.1:9042"}, {"log-level", "6"}}, ""},
      {"gzip and chunked", reply(R"({"a":"\u003c"})", true, true), std::map<std::string, std::string>{{"a", "<"}}, ""},
      {"empty object", reply("{}"), std::map<std::string, std::string>{}, ""},
      {"empty chunked", reply("", true), std::nullopt, ""},
      {"empty with length 0", reply(""), std::nullopt, ""},
      {"blank", reply(" \r\n"), std::nullopt, ""},
      {"null", reply("null"), std::nullopt, ""},
      {"array", reply(R"(["a"])"), std::nullopt, "cannot unmarshal array"},
      {"top-level string", reply(R"("a")"), std::nullopt, "cannot unmarshal string"},
      {"top-level number", reply("5"), std::nullopt, "cannot unmarshal number"},
      {"broken", reply(R"({"a":)"), std::map<std::string, std::string>{}, "invalid JSON"},
      {"deep", reply(std::string(100000, '[')), std::nullopt, "cannot unmarshal array"},
  };
  for (auto& cs : cases) {
    server_.Reply(cs.reply);
    ConfigReply r = c->Agents.GetConfig(9, "qx-cassa-query");
    if (cs.want_err_part.empty()) {
      EXPECT_FALSE(r.Err) << cs.name << ": " << r.Err.String();
    } else {
      EXPECT_NE(r.Err.String().find(cs.want_err_part), std::string::npos) << cs.name << ": " << r.Err.String();
    }
    EXPECT_EQ(r.Config, cs.want) << cs.name;
    ASSERT_TRUE(r.Response) << cs.name;
  }
}

// One value of every JSON kind beside good strings: numbers and booleans
// are taken as their text (a number as the API wrote it), anything else is
// one WARN naming the key, and the rest of the configuration applies.
TEST_F(ApiClientTest, ConfigurationFetchTakesEveryKindOfValue) {
  testsupport::LogCapture logs(log::INFO);
  auto c = NewTestClient();
  struct Case {
    const char* value;          // the JSON text of "v"
    std::optional<std::string> want;  // the value taken; none: left out with a WARN
    const char* kind;
  };
  const Case cases[] = {
      {R"("5000")", "5000", ""},
      {"5000", "5000", ""},
      {"-1", "-1", ""},
      {"18446744073709551615", "18446744073709551615", ""},
      {"0.25", "0.25", ""},
      {"1e3", "1e3", ""},
      {"true", "true", ""},
      {"false", "false", ""},
      {"null", std::nullopt, "null"},
      {"{}", std::nullopt, "object"},
      {R"({"a":{"b":[1,{"c":null}]},"d":"e"})", std::nullopt, "object"},
      {"[]", std::nullopt, "array"},
      {R"([1,"x",[true],{"k":"v"}])", std::nullopt, "array"},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.value);
    logs.Clear();
    HttpReply r;
    r.body = std::string(R"({"a":"x","v":)") + cs.value + R"(,"z":"y"})";
    server_.Reply(r);
    ConfigReply got = c->Agents.GetConfig(9, "qx-cassa-query");
    ASSERT_FALSE(got.Err) << got.Err.String();
    ASSERT_TRUE(got.Config);
    std::map<std::string, std::string> want = {{"a", "x"}, {"z", "y"}};
    if (cs.want) want["v"] = *cs.want;
    EXPECT_EQ(*got.Config, want);
    if (cs.want) {
      EXPECT_EQ(logs.Count("[WARN]"), 0);
    } else {
      EXPECT_EQ(logs.Count("[WARN]"), 1);
      EXPECT_EQ(logs.Count(std::string("ignoring the API's value for \"v\": a JSON ") + cs.kind +
                           " is not an option value"),
                1);
    }
  }
}

TEST_F(ApiClientTest, ConfigurationFetchSendsAnEmptyObjectCountedUnderHosts) {
  auto c = NewTestClient();
  const Stats before = GetStats();
  ConfigReply r = c->Agents.GetConfig(9, "qx-cassa-query");
  ASSERT_FALSE(r.Err);
  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "/api/v2/hosts/9/agents/qx-cassa-query/config");
  EXPECT_EQ(reqs[0].Header("Content-Encoding"), "gzip");
  EXPECT_EQ(reqs[0].GunzippedBody(), "{}");
  const Stats after = GetStats();
  const uint64_t was = before.BytesPerEndpoint.count("hosts") ? before.BytesPerEndpoint.at("hosts") : 0;
  EXPECT_EQ(after.BytesPerEndpoint.at("hosts") - was, reqs[0].body.size());
  EXPECT_EQ(after.Requests - before.Requests, 1u);
}

TEST_F(ApiClientTest, ReplyBodiesAreCappedAfterDecompression) {
  auto c = NewTestClient();
  HttpReply bomb;
  bomb.body = R"({"a":")" + std::string(kMaxReplyBody + 10, 'x') + R"("})";
  bomb.gzip = true;  // a few kilobytes on the wire
  server_.Reply(bomb);
  ConfigReply r = c->Agents.GetConfig(9, "qx-cassa-query");
  ASSERT_TRUE(r.Err);
  EXPECT_NE(r.Err.String().find("reply body larger than 1048576 bytes"), std::string::npos) << r.Err.String();
  EXPECT_FALSE(r.Config);
  // The next request works as before.
  EXPECT_FALSE(c->Agents.GetConfig(9, "qx-cassa-query").Err);
}

TEST_F(ApiClientTest, DryRunAnswersWritesItselfAndStillFetches) {
  auto c = NewTestClient();
  c->SetReadOnly(true);
  const Stats before = GetStats();
  Reply r = c->Events.Create(Event{});
  ASSERT_FALSE(r.Err);
  ASSERT_TRUE(r.Response);
  EXPECT_EQ(r.Response->StatusCode, 200);
  EXPECT_EQ(r.Response->Status, "200 OK");
  EXPECT_FALSE(c->Agents.CheckIn(1, "a", {}).Err);
  EXPECT_FALSE(c->Agents.ReportConfig(1, "a", {}).Err);
  EXPECT_FALSE(c->Queries.BulkCreate({{1, 2, "t", "d"}}).Err);
  EXPECT_FALSE(c->Agents.SendProfile(1, "a", "p", "x").Err);
  // Even a write that could not be encoded is answered.
  Event bad;
  bad.Score = std::nan("");
  EXPECT_FALSE(c->Events.Create(bad).Err);
  EXPECT_EQ(server_.RequestCount(), 0u);
  const Stats mid = GetStats();
  EXPECT_EQ(mid.Requests, before.Requests);
  EXPECT_EQ(mid.BytesSent, before.BytesSent);

  EXPECT_FALSE(c->Agents.GetConfig(1, "a").Err);
  ASSERT_EQ(server_.RequestCount(), 1u);
  EXPECT_EQ(server_.Requests()[0].method, "GET");
  EXPECT_EQ(GetStats().Requests, before.Requests + 1);
}

TEST_F(ApiClientTest, UnencodableBodyFailsBeforeAnythingIsSent) {
  auto c = NewTestClient();
  const Stats before = GetStats();
  Event e;
  e.Duration = std::numeric_limits<double>::infinity();
  Reply r = c->Events.Create(e);
  EXPECT_EQ(r.Err.String(), "json: unsupported value: +Inf");
  EXPECT_FALSE(r.Response);
  EXPECT_EQ(server_.RequestCount(), 0u);
  EXPECT_EQ(GetStats().Requests, before.Requests);
}

TEST_F(ApiClientTest, ConnectionsAreKeptForTheNextRequest) {
  auto c = NewTestClient();
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(c->Agents.CheckIn(1, "a", {}).Err);
  EXPECT_EQ(server_.Connections(), 1);
}

TEST_F(ApiClientTest, ConcurrentCallersShareTheClient) {
  auto c = NewTestClient();
  const Stats before = GetStats();
  std::vector<std::thread> ts;
  std::atomic<int> failures{0};
  for (int i = 0; i < 6; ++i) {
    ts.emplace_back([&] {
      for (int j = 0; j < 5; ++j) failures += c->Events.Create(Event{}).Err ? 1 : 0;
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(server_.RequestCount(), 30u);
  EXPECT_EQ(GetStats().Requests - before.Requests, 30u);
}

TEST_F(ApiClientTest, RequestLimitEndsARequestTheServerNeverAnswers) {
  testsupport::LogCapture logs(log::INFO);
  ChangeTransport([](Transport& t) { t.request_timeout = std::chrono::milliseconds(300); });
  auto c = NewTestClient();
  HttpReply silent;
  silent.never_answer = true;
  server_.Reply(silent);
  const Stats before = GetStats();
  Reply r = c->Agents.CheckIn(5, "qx-cassa-query", {});
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(
      r.Err.String().rfind("Post \"" + server_.BaseURL() + "/api/v2/hosts/5/agents/qx-cassa-query/checkin\": ", 0), 0u)
      << r.Err.String();
  EXPECT_FALSE(r.Response);
  EXPECT_EQ(GetStats().Requests - before.Requests, 1u);  // attempted, so counted
  EXPECT_TRUE(logs.HasLine("WARN", "Cancelling request with uri \"/api/v2/hosts/5/agents/qx-cassa-query/checkin\""));
  EXPECT_TRUE(logs.HasLine(
      "WARN", "Request with uri \"/api/v2/hosts/5/agents/qx-cassa-query/checkin\" successfully cancelled after "));
}

TEST_F(ApiClientTest, ReplyHeaderLimitEndsAWaitForHeaders) {
  ChangeTransport([](Transport& t) { t.response_header_timeout = std::chrono::milliseconds(200); });
  auto c = NewTestClient();
  HttpReply silent;
  silent.never_answer = true;
  server_.Reply(silent);
  Reply r = c->Agents.CheckIn(5, "a", {});
  ASSERT_TRUE(r.Err);
  EXPECT_NE(r.Err.String().find("net/http: timeout awaiting response headers"), std::string::npos) << r.Err.String();
}

TEST_F(ApiClientTest, TlsHandshakeLimitEndsAHandshakeThatNeverCompletes) {
  // A listener that never accepts: the kernel completes the TCP handshake,
  // nobody ever answers the ClientHello.
  uint16_t port = 0;
  const int listener = testsupport::ListenLoopback(16, &port);
  ASSERT_GE(listener, 0);
  ChangeTransport([](Transport& t) { t.tls_handshake_timeout = std::chrono::milliseconds(200); });
  auto c = NewTestClient("https://127.0.0.1:" + std::to_string(port) + "/api");
  Reply r = c->Agents.CheckIn(5, "a", {});
  ASSERT_TRUE(r.Err);
  EXPECT_NE(r.Err.String().find("net/http: TLS handshake timeout"), std::string::npos) << r.Err.String();
  ::close(listener);
}

TEST_F(ApiClientTest, ConnectLimitEndsAConnectThatNeverCompletes) {
  // A loopback listener that never accepts: once its queue is full, further
  // connection attempts go unanswered.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len), 0);
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    (void)::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back(fd);
  }
  ChangeTransport([](Transport& t) { t.connect_timeout = std::chrono::milliseconds(200); });
  auto c = NewTestClient("https://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/api");
  Reply r = c->Events.Create(Event{});
  ASSERT_TRUE(r.Err);
  EXPECT_NE(r.Err.String().find(": dial tcp 127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + ": i/o timeout"),
            std::string::npos)
      << r.Err.String();
  EXPECT_TRUE(r.Err.Is(sock::ErrTimeout())) << "a connect time-out is recognisable as one";
  for (int fd : fillers) ::close(fd);
  ::close(listener);
}

TEST_F(ApiClientTest, ServerCertificatesMustChainToTheTrustedRoots) {
  HttpsServer other;  // its own root, not the one the transport trusts
  auto c = NewTestClient(other.BaseURL() + "/api");
  Reply r = c->Agents.CheckIn(1, "a", {});
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(other.RequestCount(), 0u);

  // Roots given as PEM text (override-os-certs) work the same way.
  ChangeTransport([&](Transport& t) {
    t.test_ca_file.clear();
    t.root_certs_pem = other.CaPem();
  });
  EXPECT_FALSE(c->Agents.CheckIn(1, "a", {}).Err);
  EXPECT_EQ(other.RequestCount(), 1u);
}

TEST_F(ApiClientTest, OnlyHttpsCarriesTheToken) {
  struct Case {
    std::string uri;
    bool ok;
  };
  const Case cases[] = {
      {"https://api.tarnwick.com/api", true},
      {"HTTPS://api.tarnwick.com/api", true},
      {"http://127.0.0.1:8080/api", true},
      {"http://127.9.9.9/api", true},
      {"http://localhost/api", true},
      {"http://[::1]:80/api", true},
      {"http://[::ffff:127.0.0.1]:80/api", true},  // the loopback address, IPv4-mapped
      {"http://[::ffff:7f00:1]/api", true},
      {"http://api.tarnwick.com/api", false},
      {"http://128.0.0.1/api", false},
      {"http://[::2]/api", false},
      {"http://[::ffff:10.0.0.1]/api", false},
      {"http://[::127.0.0.1]/api", false},  // IPv4-compatible, not this host
      {"ftp://127.0.0.1/api", false},
      {"api.tarnwick.com/api", false},
      {"", false},
  };
  for (const auto& cs : cases) EXPECT_EQ(!CheckBaseURI(cs.uri), cs.ok) << cs.uri;

  rt::Error e = CheckBaseURI("http://user:secret@api.example.com/api");
  ASSERT_TRUE(e);
  EXPECT_EQ(e.String().find("secret"), std::string::npos) << e.String();
  EXPECT_NE(e.String().find("********@api.example.com"), std::string::npos) << e.String();

  // A client made with such a base refuses every request without sending it.
  const Stats before = GetStats();
  auto c = NewTestClient("http://api.tarnwick.com/api");
  Reply r = c->Events.Create(Event{});
  EXPECT_TRUE(r.Err);
  EXPECT_EQ(GetStats().Requests, before.Requests);
}

TEST_F(ApiClientTest, PlainHttpWorksOnLoopbackAndUserInformationIsNeverSent) {
  HttpsServer plain(false);
  auto c = NewTestClient("http://user:secret@127.0.0.1:" + std::to_string(plain.Port()) + "/api");
  ASSERT_FALSE(c->Events.Create(Event{}).Err);
  auto reqs = plain.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer tok-123");
  for (const auto& [k, v] : reqs[0].headers) EXPECT_EQ(v.find("secret"), std::string::npos) << k;
}

TEST_F(ApiClientTest, ProxyEnvironmentIsIgnored) {
  setenv("https_proxy", "http://127.0.0.1:1", 1);
  setenv("HTTPS_PROXY", "http://127.0.0.1:1", 1);
  setenv("ALL_PROXY", "http://127.0.0.1:1", 1);
  auto c = NewTestClient();
  Reply r = c->Events.Create(Event{});
  unsetenv("https_proxy");
  unsetenv("HTTPS_PROXY");
  unsetenv("ALL_PROXY");
  EXPECT_FALSE(r.Err) << r.Err.String();
  EXPECT_EQ(server_.RequestCount(), 1u);
}

// Connects to the test server whatever host it is asked for, and notes what it was asked.
struct ScriptedDial {
  uint16_t port;
  std::shared_ptr<std::vector<std::string>> asked = std::make_shared<std::vector<std::string>>();
  rt::Result<int> operator()(const std::string& host, uint16_t p) const {
    asked->push_back(host + ":" + std::to_string(p));
    const int fd = testsupport::ConnectLoopback(port);
    if (fd < 0) return rt::Error::New("scripted dial: connect failed");
    return fd;
  }
};

TEST_F(ApiClientTest, DialFunctionMakesTheConnectionsWithoutNameResolution) {
  ScriptedDial dial{server_.Port()};
  ChangeTransport([&](Transport& t) { t.dial = dial; });
  // api.qx.invalid never resolves; the certificate names it.
  auto c = NewTestClient("https://api.qx.invalid:8443/api");
  Reply first = c->Events.Create(Event{});
  ASSERT_FALSE(first.Err) << first.Err.String();
  ASSERT_FALSE(c->Events.Create(Event{}).Err);
  EXPECT_EQ(*dial.asked, std::vector<std::string>{"api.qx.invalid:8443"});  // the second reused it
  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].Header("Host"), "api.qx.invalid:8443");

  ChangeTransport([](Transport& t) {
    t.dial = [](const std::string&, uint16_t) -> rt::Result<int> { return rt::Error::New("socks: refused by rule"); };
  });
  auto c2 = NewTestClient("https://api.qx.invalid:8443/api");
  Reply r = c2->Events.Create(Event{});
  ASSERT_TRUE(r.Err);
  EXPECT_NE(r.Err.String().find("socks: refused by rule"), std::string::npos) << r.Err.String();

  ChangeTransport([](Transport& t) {
    t.dial = [](const std::string&, uint16_t) -> rt::Result<int> { throw std::runtime_error("dialer broke"); };
  });
  r = NewTestClient("https://api.qx.invalid:8443/api")->Events.Create(Event{});
  ASSERT_TRUE(r.Err);
  EXPECT_NE(r.Err.String().find("dialer broke"), std::string::npos) << r.Err.String();
}

// The API's name as the test certificates carry it: it never resolves, and
// the test proxy takes it for 127.0.0.1. A loopback address would never be
// reached through a proxy.
std::string Named(const HttpsServer& s) { return "api.qx.invalid:" + std::to_string(s.Port()); }

TEST_F(ApiClientTest, HttpProxyTunnelsWithBasicAuthorisation) {
  testsupport::ConnectProxy proxy;
  proxy.RequireAuthorization("Basic dXNlcjpwQHNz");  // user:p@ss
  std::string chosen_for;
  ChangeTransport([&](Transport& t) {
    t.proxy = [&, url = proxy.URL("user:p%40ss@")](const std::string& u) -> rt::Result<std::string> {
      chosen_for = u;
      return url;
    };
  });
  const std::string base = "https://" + Named(server_) + "/api";
  auto c = NewTestClient(base);
  Reply r = c->Events.Create(Event{});
  ASSERT_FALSE(r.Err) << r.Err.String();
  EXPECT_EQ(chosen_for, base + "/v2/events");
  auto seen = proxy.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, Named(server_));
  EXPECT_EQ(seen[0].proxy_authorization, "Basic dXNlcjpwQHNz");
  EXPECT_EQ(proxy.Tunnels(), 1);
  ASSERT_EQ(server_.RequestCount(), 1u);
  EXPECT_FALSE(server_.Requests()[0].HasHeader("Proxy-Authorization"));

  // Wrong credentials: the proxy refuses and the call fails.
  ChangeTransport([&](Transport& t) {
    t.proxy = [url = proxy.URL("user:wrong@")](const std::string&) -> rt::Result<std::string> { return url; };
  });
  r = NewTestClient(base)->Events.Create(Event{});
  EXPECT_TRUE(r.Err);
  EXPECT_EQ(server_.RequestCount(), 1u);

  // A proxy choice that fails fails the call.
  ChangeTransport([](Transport& t) {
    t.proxy = [](const std::string&) -> rt::Result<std::string> { return rt::Error::New("bad NO_PROXY"); };
  });
  r = NewTestClient(base)->Events.Create(Event{});
  ASSERT_TRUE(r.Err);
  EXPECT_NE(r.Err.String().find("bad NO_PROXY"), std::string::npos);
}

TEST_F(ApiClientTest, DialFunctionReachesTheProxy) {
  testsupport::ConnectProxy proxy;
  ScriptedDial dial{proxy.Port()};
  ChangeTransport([&](Transport& t) {
    t.dial = dial;
    t.proxy = [](const std::string&) -> rt::Result<std::string> { return std::string("http://proxy.qx.invalid:3128"); };
  });
  auto c = NewTestClient("https://" + Named(server_) + "/api");
  ASSERT_FALSE(c->Events.Create(Event{}).Err);
  EXPECT_EQ(*dial.asked, std::vector<std::string>{"proxy.qx.invalid:3128"});
  ASSERT_EQ(proxy.Requests().size(), 1u);
  EXPECT_EQ(proxy.Requests()[0].proxy_authorization, "");
  EXPECT_EQ(server_.RequestCount(), 1u);
}

// A loopback API is reached directly whatever proxy or dial function the
// transport has: on plain http a proxy would read the token.
TEST_F(ApiClientTest, LoopbackApiIsNeverReachedThroughAProxy) {
  HttpsServer plain(false);
  testsupport::ConnectProxy proxy;
  ScriptedDial to_proxy{proxy.Port()};
  const std::string plain_port = std::to_string(plain.Port());
  const std::string tls_port = std::to_string(server_.Port());
  struct Case {
    std::string base;
    HttpsServer* server;
    bool http_proxy;
    bool dial;
  };
  const Case cases[] = {
      {"http://127.0.0.1:" + plain_port + "/api", &plain, true, false},
      {"http://localhost:" + plain_port + "/api", &plain, true, true},
      {"http://127.0.0.1:" + plain_port + "/api", &plain, false, true},
      {"https://127.0.0.1:" + tls_port + "/api", &server_, true, false},
      {"https://localhost:" + tls_port + "/api", &server_, false, true},
      // The loopback address in its IPv6 form: plain http is allowed and no
      // proxy ever sees the token.
      {"http://[::ffff:127.0.0.1]:" + plain_port + "/api", &plain, true, true},
      {"http://[::ffff:7f00:1]:" + plain_port + "/api", &plain, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base + (c.http_proxy ? " with an HTTP proxy" : "") + (c.dial ? " with a dial function" : ""));
    ChangeTransport([&](Transport& t) {
      t.proxy = nullptr;
      t.dial = nullptr;
      if (c.http_proxy) t.proxy = [url = proxy.URL()](const std::string&) -> rt::Result<std::string> { return url; };
      if (c.dial) t.dial = to_proxy;
    });
    const size_t before = c.server->RequestCount();
    Reply r = NewTestClient(c.base)->Events.Create(Event{});
    ASSERT_FALSE(r.Err) << r.Err.String();
    ASSERT_EQ(c.server->RequestCount(), before + 1);
    EXPECT_EQ(c.server->Requests().back().Header("Authorization"), "Bearer tok-123");
  }
  EXPECT_EQ(proxy.Connections(), 0);
  EXPECT_TRUE(to_proxy.asked->empty());
}

// What a proxy's silence is reported as: the proxy that never answers its
// CONNECT is named, and the TLS handshake limit only starts once the
// tunnel is up.
TEST_F(ApiClientTest, SilencesAreNamedAfterWhoDidNotAnswer) {
  // A listener that never accepts: the kernel completes the TCP handshake,
  // nobody ever answers.
  uint16_t silent_port = 0;
  const int silent = testsupport::ListenLoopback(16, &silent_port);
  ASSERT_GE(silent, 0);
  const std::string silent_addr = "127.0.0.1:" + std::to_string(silent_port);
  testsupport::ConnectProxy tunnelling;
  struct Case {
    const char* name;
    std::string proxy;
    std::string base;
    std::chrono::milliseconds request_timeout;
    std::string want;
  };
  const Case cases[] = {
      {"the proxy never answers CONNECT", "http://" + silent_addr, "https://api.qx.invalid:8443/api",
       std::chrono::milliseconds(500),
       "proxyconnect tcp: the proxy at " + silent_addr + " did not answer the CONNECT request"},
      {"the server behind the tunnel never answers", tunnelling.URL(),
       "https://api.qx.invalid:" + std::to_string(silent_port) + "/api", std::chrono::seconds(30),
       "net/http: TLS handshake timeout"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChangeTransport([&](Transport& t) {
      t.proxy = [url = c.proxy](const std::string&) -> rt::Result<std::string> { return url; };
      t.tls_handshake_timeout = std::chrono::milliseconds(100);
      t.request_timeout = c.request_timeout;
    });
    Reply r = NewTestClient(c.base)->Events.Create(Event{});
    ASSERT_TRUE(r.Err);
    const std::string err = r.Err.String();
    EXPECT_EQ(err, "Post \"" + c.base + "/v2/events\": " + c.want);
  }
  ::close(silent);
}

// Reply headers beyond libcurl's limits (100 KiB a line, 300 KiB in all)
// fail the call with a text that says so.
TEST_F(ApiClientTest, OversizedReplyHeadersAreNamed) {
  struct Case {
    const char* name;
    size_t count;
    size_t size;
    const char* want;  // in the error; empty when the reply fits
  };
  const Case cases[] = {
      {"one header of 1 MiB", 1, size_t{1} << 20,
       "net/http: a server response header line exceeded 102400 bytes; aborted"},
      {"one header of 101 KiB", 1, 101 << 10, "net/http: a server response header line exceeded 102400 bytes; aborted"},
      {"400 headers of 1 KiB", 400, 1024, "response headers"},
      {"one header of 99 KiB", 1, 99 << 10, ""},
      {"250 headers of 1 KiB", 250, 1024, ""},
  };
  auto c = NewTestClient();
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.name);
    HttpReply reply;
    for (size_t i = 0; i < cs.count; ++i)
      reply.headers.emplace_back("X-Filler-" + std::to_string(i), std::string(cs.size, 'a'));
    server_.Reply(reply);
    Reply r = c->Events.Create(Event{});
    if (*cs.want == '\0') {
      EXPECT_FALSE(r.Err) << r.Err.String();
    } else {
      ASSERT_TRUE(r.Err);
      EXPECT_EQ(r.Err.String().rfind("Post \"" + server_.BaseURL() + "/api/v2/events\": ", 0), 0u) << r.Err.String();
      EXPECT_NE(r.Err.String().find(cs.want), std::string::npos) << r.Err.String();
      EXPECT_EQ(r.Err.String().find("memory"), std::string::npos) << r.Err.String();
    }
  }
  // The client is still fit for the next request.
  EXPECT_FALSE(c->Events.Create(Event{}).Err);
}

// The relay of a dialled connection gives up at its deadline although curl
// keeps the connection for reuse (the next request dials afresh), and the
// client ends the relays it owns when it goes.
TEST_F(ApiClientTest, RelaysOfDialledConnectionsEnd) {
  ScriptedDial dial{server_.Port()};
  ChangeTransport([&](Transport& t) {
    t.dial = dial;
    t.request_timeout = std::chrono::milliseconds(1500);
  });
  auto c = NewTestClient("https://" + Named(server_) + "/api");
  ASSERT_FALSE(c->Events.Create(Event{}).Err);
  EXPECT_EQ(testsupport::ThreadsNamed("dial-bridge"), 1);
  const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (testsupport::ThreadsNamed("dial-bridge") > 0 && std::chrono::steady_clock::now() < bound) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(testsupport::ThreadsNamed("dial-bridge"), 0) << "the relay outlived its deadline";

  Reply r = c->Events.Create(Event{});
  ASSERT_FALSE(r.Err) << r.Err.String();
  EXPECT_EQ(dial.asked->size(), 2u);
  EXPECT_EQ(testsupport::ThreadsNamed("dial-bridge"), 1);
  c.reset();
  EXPECT_EQ(testsupport::ThreadsNamed("dial-bridge"), 0);
}

TEST_F(ApiClientTest, FailedConnectionsAreCountedAsAttempts) {
  HttpsServer gone;
  const std::string base = gone.BaseURL() + "/api";
  gone.Stop();
  auto c = NewTestClient(base);
  const Stats before = GetStats();
  Reply r = c->Queries.BulkCreate({{1, 2, "t", "d"}});
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Err.String().rfind("Put \"" + base + "/v2/queries\": ", 0), 0u) << r.Err.String();
  const Stats after = GetStats();
  EXPECT_EQ(after.Requests - before.Requests, 1u);
  EXPECT_GT(after.BytesPerEndpoint.at("queries"),
            before.BytesPerEndpoint.count("queries") ? before.BytesPerEndpoint.at("queries") : 0);
}

TEST_F(ApiClientTest, QueryParametersAreSortedAndEscaped) {
  auto c = NewTestClient();
  Reply r = c->MakeRequest("GET", "/x", {{"b", "x y"}, {"a", "1&2/é"}}, nullptr, nullptr);
  ASSERT_FALSE(r.Err);
  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/api/v2/x?a=1%262%2F%C3%A9&b=x+y");
  // Without a body only the type is given.
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  EXPECT_FALSE(reqs[0].HasHeader("Content-Encoding"));
  EXPECT_EQ(reqs[0].body, "");
}

TEST(EndpointKey, FirstPathSegmentOrUnderscore) {
  struct Case {
    const char* endpoint;
    const char* want;
  };
  const Case cases[] = {
      {"/hosts/1/agents/a/checkin", "hosts"},
      {"/events", "events"},
      {"/queries", "queries"},
      {"/", "_"},
      {"", "_"},
      {"x", "_"},
      {"events", "_"},
      {"//x", "_"},
      {"/a", "a"},
  };
  for (const auto& c : cases) EXPECT_EQ(EndpointKey(c.endpoint), c.want) << c.endpoint;
}

TEST(NewClient, FixedHeadersAndTheProcessBase) {
  const std::string saved = BaseURI;
  BaseURI = "https://api.example.test/api";
  auto c = NewClient("t0k");
  BaseURI = saved;
  EXPECT_EQ(c->Base(), "https://api.example.test/api");
  EXPECT_FALSE(c->ReadOnly());
  const std::map<std::string, std::string> want = {
      {"Accept", "application/json"},
      {"Authorization", "Bearer t0k"},
      {"Cache-Control", "no-cache, no-store"},
      {"Pragma", "no-cache"},
      {"User-Agent", "tarnwick-api-client/v0.2.4"},
  };
  EXPECT_EQ(c->Headers, want);
}

}  // namespace
}  // namespace qx::api_client
