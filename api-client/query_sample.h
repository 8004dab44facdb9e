// The query sample, the record the agent sends to its companion agent for
// every sampled query. Header-only: the sampling loop fills it, the
// companion link encodes it.
#pragma once

#include <any>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qx::api_client {

// A rule that a sampled query failed (never filled by this agent).
struct RuleResult {
  std::string Id;
  std::string Message;
};

// Why a query could not be explained (never filled by this agent).
struct ExplainError {
  int64_t Code = 0;
  std::string Message;
};

// Fields in the order the record carries them. Zero values (empty texts,
// 0, false, no plan, no rules, no explain error) are left out on the wire.
struct QuerySample {
  uint64_t Query = 0;           // query id of the family
  std::string Database;
  std::string User;
  std::string Origin;           // client address and port
  std::string ApplicationName;
  uint64_t Host = 0;            // host id
  uint32_t Ts = 0;              // Unix second of the event
  double Latency = 0;           // seconds
  std::string Text;             // the query text, a byte string (possibly cut)
  bool Truncated = false;       // whether Text was cut
  std::string SampleError;      // the decimal protocol error code, or empty
  uint32_t SampleWarnings = 0;
  std::any Plan;                // any value; never set by this agent
  std::vector<std::shared_ptr<RuleResult>> FailedRules;
  std::shared_ptr<::qx::api_client::ExplainError> ExplainError;
  std::string ConnectionId;
};

}  // namespace qx::api_client
