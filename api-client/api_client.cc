#include "api-client/api_client.h"

#include <curl/curl.h>
#include <strings.h>

#include "api-client/client_reply.h"
#include "api-client/client_request.h"
#include "api-client/client_transfer.h"
#include "api-client/transport.h"
#include "config/redact.h"
#include "core/gofmt/gofmt.h"
#include "log/log.h"

namespace qx::api_client {

using internal::DecodeStringMap;
using internal::Exchange;
using internal::Handle;
using internal::Route;
using internal::Target;
using internal::Transfer;
using internal::UrlParts;

std::string BaseURI = "https://api.tarnwick.com/api";

namespace {

// ---- counters ------------------------------------------------------------------------

std::mutex& statsMux() {
  static std::mutex m;
  return m;
}
uint64_t requestCount = 0;
std::map<std::string, uint64_t>& bytesSent() {
  static std::map<std::string, uint64_t> m;
  return m;
}

void Count(const std::string& endpoint, const std::optional<std::string>& payload) {
  std::lock_guard<std::mutex> lk(statsMux());
  ++requestCount;
  if (payload) bytesSent()[EndpointKey(endpoint)] += payload->size();
}

}  // namespace

// Idle handles keep their connections open for the next request.
struct Client::Pool : internal::HandlePool {};

rt::Error CheckBaseURI(const std::string& uri) {
  rt::Result<UrlParts> p = internal::ParseURL(uri);
  if (!p.ok()) return p.err();
  return internal::CheckScheme(*p, uri);
}

std::string RedactURI(const std::string& uri) { return config::RedactUserinfo(uri); }

std::string ApiResponse::HeaderValue(std::string_view name) const {
  for (const auto& [k, v] : Header) {
    if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
  }
  return "";
}

Stats GetStats() {
  std::lock_guard<std::mutex> lk(statsMux());
  Stats s;
  s.Requests = requestCount;
  s.BytesPerEndpoint = bytesSent();
  for (const auto& [k, v] : s.BytesPerEndpoint) s.BytesSent += v;
  return s;
}

std::string EndpointKey(std::string_view endpoint) {
  if (endpoint.size() <= 1 || endpoint[0] != '/') return "_";
  std::string_view rest = endpoint.substr(1);
  std::string_view key = rest.substr(0, rest.find('/'));
  return key.empty() ? "_" : std::string(key);
}

Client::Client(std::string token, std::string base_uri) : base_(std::move(base_uri)), pool_(std::make_unique<Pool>()) {
  Headers = {
      {"Accept", "application/json"},
      {"Cache-Control", "no-cache, no-store"},
      {"Pragma", "no-cache"},
      {"Authorization", "Bearer " + token},
      {"User-Agent", std::string("tarnwick-api-client/") + libraryVersion},
  };
}

Client::~Client() = default;

std::shared_ptr<Client> NewClient(const std::string& token) { return std::make_shared<Client>(token); }

Reply Client::MakeRequest(const std::string& method, const std::string& endpoint,
                          const std::map<std::string, std::string>& params, const Body* body, const Decoder* decode) {
  // Dry run: writes are answered here.
  if (ReadOnly() && method != "GET" && method != "HEAD") return Reply{ApiResponse{200, "200 OK", {}}, {}};

  rt::Result<std::optional<std::string>> payload = internal::EncodeBody(body);
  if (!payload.ok()) return Reply{std::nullopt, payload.err()};
  rt::Result<Target> target = internal::RequestTarget(base_, method, endpoint, params);
  if (!target.ok()) return Reply{std::nullopt, target.err()};
  const Transport tr = DefaultTransport();
  rt::Result<Route> route = internal::ChooseRoute(tr, *target);
  if (!route.ok()) {
    Count(endpoint, *payload);
    return Reply{std::nullopt, route.err()};
  }
  Handle h = pool_->Take(route->dialed);
  if (h.curl == nullptr) return Reply{std::nullopt, rt::Error::New(target->op + "cannot start a transfer")};

  Exchange ex(h, tr, *target, *route);
  ex.SetMethodAndBody(method, *payload);
  ex.SetHeaders(Headers, payload->has_value());
  const CURLcode rc = ex.Perform();
  Count(endpoint, *payload);

  Reply out;
  Transfer& t = ex.transfer();
  if (t.headers_done) out.Response = ApiResponse{t.code, t.status, std::move(t.headers)};
  if (rc == CURLE_OPERATION_TIMEDOUT) internal::CancelTimedOut(h, target->shown);
  bool refused_redirect = false;
  out.Err = internal::ReplyError(rc, ex, *target, *route, out.Response, &refused_redirect);
  if (h.curl != nullptr) {
    // Nothing of this request (buffers, callbacks' data) stays behind in
    // the handle; its open connection does.
    curl_easy_reset(h.curl);
    pool_->Give(std::move(h));
  }

  // The reply body, also for error statuses; an empty one is no error.
  if (rc == CURLE_OK && out.Response && decode != nullptr && !refused_redirect && method != "HEAD" &&
      !internal::BlankOnly(t.body)) {
    rt::Error derr = (*decode)(t.body);
    if (!out.Err) out.Err = derr;
  }
  return out;
}

// ---- services ------------------------------------------------------------------------

Reply AgentsService::CheckIn(uint64_t host, const std::string& agent, const AgentStatus& info) {
  const Client::Body body = [&](jsonw::Writer& w) { WriteJSON(w, info); };
  return client_->MakeRequest("POST", gofmt::Sprintf("/hosts/%d/agents/%s/checkin", host, agent), {}, &body, nullptr);
}

ConfigReply AgentsService::GetConfig(uint64_t hostID, const std::string& agentType) {
  ConfigReply out;
  const Client::Body body = [](jsonw::Writer& w) { w.BeginObject().EndObject(); };
  std::vector<internal::IgnoredConfigValue> ignored;
  const Client::Decoder decode = [&](const std::string& b) { return DecodeStringMap(b, &out.Config, &ignored); };
  Reply r =
      client_->MakeRequest("GET", gofmt::Sprintf("/hosts/%d/agents/%s/config", hostID, agentType), {}, &body, &decode);
  // One odd value costs that value only: the rest of the configuration applies.
  if (!r.Err) {
    for (const auto& v : ignored) {
      log::Warnf("ignoring the API's value for %q: a JSON %s is not an option value", v.key, v.kind);
    }
  }
  out.Response = std::move(r.Response);
  out.Err = std::move(r.Err);
  return out;
}

Reply AgentsService::ReportConfig(uint64_t hostID, const std::string& agentType, const ConfigData& config) {
  const Client::Body body = [&](jsonw::Writer& w) { WriteJSON(w, config); };
  const Client::Decoder decode = [](const std::string& b) {
    std::optional<std::map<std::string, std::string>> dropped;
    return DecodeStringMap(b, &dropped);
  };
  return client_->MakeRequest("PUT", gofmt::Sprintf("/hosts/%d/agents/%s/config/current?version=1", hostID, agentType),
                              {}, &body, &decode);
}

Reply AgentsService::SendProfile(uint64_t host, const std::string& agent, const std::string& profile,
                                 const std::string& data) {
  const Client::Body body = [&](jsonw::Writer& w) {
    w.Bytes({reinterpret_cast<const uint8_t*>(data.data()), data.size()});
  };
  return client_->MakeRequest("POST", gofmt::Sprintf("/hosts/%d/agents/%s/profiles/%s", host, agent, profile), {},
                              &body, nullptr);
}

Reply EventsService::Create(const Event& event) {
  const Client::Body body = [&](jsonw::Writer& w) { WriteJSON(w, event); };
  return client_->MakeRequest("POST", "/events", {}, &body, nullptr);
}

Reply QueriesService::BulkCreate(const std::vector<Query>& queries) {
  const Client::Body body = [&](jsonw::Writer& w) { WriteJSON(w, queries); };
  return client_->MakeRequest("PUT", "/queries", {}, &body, nullptr);
}

}  // namespace qx::api_client
