#include "api-client/config_report.h"

#include <gtest/gtest.h>

#include "api-client/testing/test_transport.h"
#include "api-client/transport.h"
#include "tests/support/https_server.h"
#include "tests/support/log_capture.h"

namespace qx::api_client {
namespace {

TEST(ConfigReport, SendsEveryOptionWithSecretsAsTheConfigurationMasksThem) {
  config::Config cfg(nullptr, [](int) {});
  cfg.Name = "qx-cassa-query";
  cfg.EnvPrefix = "QX";
  cfg.Init();
  std::string token, proxy, api_uri;
  int64_t max_conn = 8000;
  cfg.Add(&token, "api-token", "Token");
  cfg.Add(&proxy, "proxy-uri", "Proxy");
  cfg.Add(&api_uri, "api-uri", "API");
  cfg.Add(&max_conn, "max-conn", "Connections");
  cfg.MarkSensitive("api-token", config::Secret::kWhole);
  cfg.MarkSensitive("proxy-uri", config::Secret::kUserinfo);
  cfg.MarkSensitive("api-uri", config::Secret::kUserinfo);
  ASSERT_FALSE(cfg.Parse({"-api-token=s3cret", "-proxy-uri=http://bob:hunter2@proxy:3128",
                          "-api-uri=https://u:pw@api.example.test/api", "-max-conn=9"},
                         {}));

  testsupport::HttpsServer server;
  TrustTestServer trust(server.CaFile());
  Client c("tok", server.BaseURL() + "/api");
  testsupport::LogCapture logs(log::INFO);
  ReportCurrentConfig(c, 5, "qx-cassa-query", cfg.CurrentConfig());

  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "PUT");
  EXPECT_EQ(reqs[0].target, "/api/v2/hosts/5/agents/qx-cassa-query/config/current?version=1");
  const std::string body = reqs[0].GunzippedBody();
  for (const char* secret : {"s3cret", "hunter2", "pw@", "bob"})
    EXPECT_EQ(body.find(secret), std::string::npos) << secret;
  EXPECT_NE(body.find(R"("api-token":{"Value":"********","Sensitive":true})"), std::string::npos) << body;
  EXPECT_NE(body.find(R"("proxy-uri":{"Value":"http://********@proxy:3128","Sensitive":true})"), std::string::npos);
  EXPECT_NE(body.find(R"("api-uri":{"Value":"https://********@api.example.test/api","Sensitive":true})"),
            std::string::npos);
  EXPECT_NE(body.find(R"("max-conn":{"Value":"9","Sensitive":false})"), std::string::npos);
  // Names in order.
  EXPECT_LT(body.find("\"api-token\""), body.find("\"api-uri\""));
  EXPECT_LT(body.find("\"api-uri\""), body.find("\"max-conn\""));
  EXPECT_FALSE(logs.Has("can't report"));

  testsupport::HttpReply fail;
  fail.status = 503;
  fail.reason = "Service Unavailable";
  server.Reply(fail);
  ReportCurrentConfig(c, 5, "qx-cassa-query", cfg.CurrentConfig());
  EXPECT_TRUE(logs.HasLine("WARN", "can't report config to API: HTTP Status Code: 503 Service Unavailable"));
}

}  // namespace
}  // namespace qx::api_client
