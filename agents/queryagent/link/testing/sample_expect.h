// Test helpers: samples to send, and the line tests/gob/gobcheck.go prints
// for a sample it decoded, formatted the way Go formats it. Tests only.
#pragma once

#include <string>

#include "api-client/query_sample.h"
#include "core/gofmt/gofmt.h"

namespace qx::queryagent::testutil {

// A sample with every field the sampling loop fills, and a text that is
// not valid UTF-8.
inline api_client::QuerySample RichSample() {
  api_client::QuerySample s;
  s.Query = 0xfedcba9876543210ull;
  s.Database = "ks1";
  s.User = "cassandra";
  s.Origin = "10.0.0.7:51234";
  s.Host = 12345;
  s.Ts = 1700000000;
  s.Latency = 0.001234;
  static const char kText[] = "SELECT * FROM t WHERE k = '\xc3\xa9\x00\xff'";
  s.Text = std::string(kText, sizeof kText - 1);
  s.Truncated = true;
  s.SampleError = "8704";
  s.SampleWarnings = 2;
  s.ConnectionId = "conn-7";
  return s;
}

inline std::string GoLine(const api_client::QuerySample& s) {
  std::string rules;
  for (const auto& r : s.FailedRules) {
    if (!rules.empty()) rules += " ";
    rules += gofmt::Sprintf("{%q %q}", r->Id, r->Message);
  }
  const std::string explain =
      s.ExplainError ? gofmt::Sprintf("{%d %q}", s.ExplainError->Code, s.ExplainError->Message) : std::string("nil");
  return gofmt::Sprintf(
             "Query=%d Database=%q User=%q Origin=%q ApplicationName=%q Host=%d Ts=%d Latency=%v Text=%q Truncated=%t "
             "SampleError=%q SampleWarnings=%d Plan=<nil> FailedRules=[",
             s.Query, s.Database, s.User, s.Origin, s.ApplicationName, s.Host, s.Ts, s.Latency, s.Text, s.Truncated,
             s.SampleError, s.SampleWarnings) +
         rules + "] ExplainError=" + explain + gofmt::Sprintf(" ConnectionId=%q\n", s.ConnectionId);
}

}  // namespace qx::queryagent::testutil
