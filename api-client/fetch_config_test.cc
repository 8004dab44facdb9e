#include "api-client/fetch_config.h"

#include <gtest/gtest.h>

#include "api-client/testing/test_transport.h"
#include "api-client/transport.h"
#include "tests/support/https_server.h"
#include "tests/support/log_capture.h"

namespace qx::api_client {
namespace {

// Like the start-up checks: sizes must be at least 1.
rt::Error AtLeastOne(const std::string& name, const std::string& value) {
  if ((name == "max-conn" || name == "digest-queue-size") && std::strtoll(value.c_str(), nullptr, 10) < 1) {
    return rt::Error::New("must be at least 1");
  }
  return {};
}

TEST(CheckFetchedConfig, RefusedValuesAreLeftOutWithAWarning) {
  testsupport::LogCapture logs(log::INFO);
  const std::map<std::string, std::string> in = {
      {"max-conn", "0"}, {"digest-queue-size", "10"}, {"binding", "127.0.0.1:9042"}, {"api-token", "secret"}};
  const std::map<std::string, std::string> want = {
      {"digest-queue-size", "10"}, {"binding", "127.0.0.1:9042"}, {"api-token", "secret"}};
  EXPECT_EQ(CheckFetchedConfig(in, AtLeastOne), want);
  EXPECT_TRUE(logs.HasLine("WARN", "ignoring the API's value for max-conn: must be at least 1"));
  EXPECT_EQ(logs.Count("ignoring"), 1);
  EXPECT_EQ(CheckFetchedConfig(in, nullptr), in);

  // The value is shown where the caller allows it, quoted and cut short.
  const std::map<std::string, std::string> shown = {
      {"max-conn", "0\x1b[2J"}, {"digest-queue-size", "-" + std::string(100, '9')}, {"api-token", "0"}};
  auto check = [](const std::string&, const std::string&) { return rt::Error::New("must be at least 1"); };
  EXPECT_TRUE(CheckFetchedConfig(shown, check, [](const std::string& name) { return name != "api-token"; }).empty());
  EXPECT_TRUE(logs.HasLine("WARN", "ignoring the API's value \"0\\x1b[2J\" for max-conn: must be at least 1"));
  EXPECT_TRUE(logs.HasLine("WARN", "ignoring the API's value \"-" + std::string(63, '9') +
                                       "\"... for digest-queue-size: must be at least 1"));
  EXPECT_TRUE(logs.HasLine("WARN", "ignoring the API's value for api-token: must be at least 1"));
}

TEST(FetchConfig, FetchesChecksAndReportsFailures) {
  testsupport::HttpsServer server;
  TrustTestServer trust(server.CaFile());
  Client c("tok", server.BaseURL() + "/api");

  testsupport::HttpReply r;
  r.body = R"({"max-conn":"0","binding":"127.0.0.1:9042"})";
  server.Reply(r);
  FetchedConfig f = FetchConfig(c, 3, "qx-cassa-query", AtLeastOne);
  EXPECT_FALSE(f.Err);
  EXPECT_EQ(f.Values, (std::map<std::string, std::string>{{"binding", "127.0.0.1:9042"}}));
  EXPECT_EQ(server.Requests().at(0).target, "/api/v2/hosts/3/agents/qx-cassa-query/config");

  testsupport::HttpReply empty;
  empty.body = "";
  empty.chunked = true;
  server.Reply(empty);
  f = FetchConfig(c, 3, "qx-cassa-query", AtLeastOne);
  EXPECT_FALSE(f.Err);
  EXPECT_TRUE(f.Values.empty());

  testsupport::HttpReply denied;
  denied.status = 401;
  denied.reason = "Unauthorized";
  denied.body = R"({"binding":"x"})";
  server.Reply(denied);
  f = FetchConfig(c, 3, "qx-cassa-query", AtLeastOne);
  EXPECT_EQ(f.Err.String(), "HTTP Status Code: 401 Unauthorized");
  EXPECT_TRUE(f.Values.empty());

  // Dry-run does not stop the fetch.
  c.SetReadOnly(true);
  server.Reply(r);
  f = FetchConfig(c, 3, "qx-cassa-query", nullptr);
  EXPECT_FALSE(f.Err);
  EXPECT_EQ(f.Values.size(), 2u);
  EXPECT_EQ(server.RequestCount(), 4u);
}

}  // namespace
}  // namespace qx::api_client
