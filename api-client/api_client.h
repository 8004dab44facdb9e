// The vendor API client: one Client, made at start-up from the API token and
// shared by every task that reports something. Each request carries a
// gzip-compressed JSON body and a fixed set of headers, is sent over HTTPS
// through the process-wide transport (transport.h), never follows a
// redirect, gives up after the transport's request limit (60 s), turns a
// status above 299 into an error and is counted per endpoint for the
// API-traffic metrics. In dry-run mode every write (anything but GET and
// HEAD) is answered by the client itself with "200 OK", without traffic.
// The client never retries and logs nothing but the cancellation of a
// request that ran out of time; callers decide what a failure means.
//
// Thread safety: every operation may be called from any task at the same
// time. Headers is fixed once the client is made.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api-client/records.h"
#include "core/runtime/error.h"

namespace qx::api_client {

// Base of every URL, without a trailing slash. Start-up sets it from the
// option api-uri before the client is made.
extern std::string BaseURI;
// The path segment after the base.
inline constexpr const char* ApiVersion = "v2";
// Shown in the User-Agent.
inline constexpr const char* libraryVersion = "v0.2.4";
// Largest reply body read, counted after decompression.
inline constexpr size_t kMaxReplyBody = 1 << 20;

// Why a base URI cannot carry the token: anything but https, except http to
// a loopback host (127.0.0.0/8, ::1, localhost), which tests use. The URI in
// the message has its user information masked.
rt::Error CheckBaseURI(const std::string& uri);

// The URI with a user:password part masked, for every place that prints it.
std::string RedactURI(const std::string& uri);

// The HTTP reply of a call.
struct ApiResponse {
  int StatusCode = 0;
  std::string Status;                                       // "200 OK": code and reason as the server sent them
  std::vector<std::pair<std::string, std::string>> Header;  // in order
  // First value of the header (name without regard to case); empty when absent.
  std::string HeaderValue(std::string_view name) const;
};

// What a call answers: the reply when one arrived (also when the call
// failed, for example with status 500), and the error.
struct Reply {
  std::optional<ApiResponse> Response;
  rt::Error Err;
};

// The configuration fetch: the decoded map (absent when the reply held
// nothing), the reply and the error.
struct ConfigReply {
  std::optional<std::map<std::string, std::string>> Config;
  std::optional<ApiResponse> Response;
  rt::Error Err;
};

// Requests attempted and request-body bytes sent since the process started.
struct Stats {
  uint64_t Requests = 0;
  uint64_t BytesSent = 0;                            // sum of BytesPerEndpoint
  std::map<std::string, uint64_t> BytesPerEndpoint;  // "hosts", "events", "queries", "_"
};
// A consistent copy of the counters.
Stats GetStats();

// The counter key of an endpoint: its first path segment ("hosts" for
// "/hosts/1/agents/x/checkin"), or "_" for an endpoint of one character or
// less, one that does not begin with "/", or an empty first segment.
std::string EndpointKey(std::string_view endpoint);

class Client;

class AgentsService {
 public:
  explicit AgentsService(Client* c) : client_(c) {}
  // POST /hosts/<host>/agents/<agent>/checkin
  Reply CheckIn(uint64_t host, const std::string& agent, const AgentStatus& info);
  // GET /hosts/<host>/agents/<agentType>/config (body {}); the reply must be
  // an object of strings.
  ConfigReply GetConfig(uint64_t hostID, const std::string& agentType);
  // PUT /hosts/<host>/agents/<agentType>/config/current?version=1
  Reply ReportConfig(uint64_t hostID, const std::string& agentType, const ConfigData& config);
  // POST /hosts/<host>/agents/<agent>/profiles/<profile>; data as base64.
  Reply SendProfile(uint64_t host, const std::string& agent, const std::string& profile, const std::string& data);

 private:
  Client* client_;
};

class EventsService {
 public:
  explicit EventsService(Client* c) : client_(c) {}
  // POST /events
  Reply Create(const Event& event);

 private:
  Client* client_;
};

class QueriesService {
 public:
  explicit QueriesService(Client* c) : client_(c) {}
  // PUT /queries
  Reply BulkCreate(const std::vector<Query>& queries);

 private:
  Client* client_;
};

class Client {
 public:
  // A client for `base_uri` (BaseURI when not given) with the headers
  // Accept, Cache-Control, Pragma, Authorization (Bearer token) and
  // User-Agent. Never fails: a base the client will not use (CheckBaseURI)
  // makes each request fail instead.
  explicit Client(std::string token, std::string base_uri = BaseURI);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Added to every request.
  std::map<std::string, std::string> Headers;

  AgentsService Agents{this};
  EventsService Events{this};
  QueriesService Queries{this};

  // Dry-run: answer every write (anything but GET and HEAD) with "200 OK"
  // without sending or counting it.
  void SetReadOnly(bool on) { read_only_.store(on); }
  bool ReadOnly() const { return read_only_.load(); }

  const std::string& Base() const { return base_; }

  // Writes a request body into the writer.
  using Body = std::function<void(jsonw::Writer&)>;
  // Reads a reply body; its error becomes the call's when there is none yet.
  using Decoder = std::function<rt::Error(const std::string& body)>;

  // One request: method, endpoint (which may hold a query), query
  // parameters (added sorted by name, URL-encoded), an optional JSON body
  // and an optional decoder for the reply body. The decoder is not called
  // for an empty body (nor for HEAD, a reply of length 0 or a refused
  // redirect).
  Reply MakeRequest(const std::string& method, const std::string& endpoint,
                    const std::map<std::string, std::string>& params, const Body* body, const Decoder* decode);

 private:
  struct Pool;
  std::string base_;
  std::atomic<bool> read_only_{false};
  std::unique_ptr<Pool> pool_;  // idle connections, kept for reuse
};

// The one client of the process, as start-up makes it (api_client.NewClient).
std::shared_ptr<Client> NewClient(const std::string& token);

}  // namespace qx::api_client
