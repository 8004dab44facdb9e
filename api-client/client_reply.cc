#include "api-client/client_reply.h"

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>

#include "core/gofmt/gofmt.h"
#include "core/netaddr/netaddr.h"
#include "core/sock/sock.h"
#include "log/log.h"

namespace qx::api_client::internal {

namespace {

// Why a request through an HTTP proxy got nowhere: the proxy took the
// connection but never answered the CONNECT request.
std::string ProxySilentText(const UrlParts& proxy) {
  return "proxyconnect tcp: the proxy at " + netaddr::JoinHostPort(proxy.host, std::to_string(proxy.port)) +
         " did not answer the CONNECT request";
}

// Reads a flat JSON object of option values without building a document,
// so the depth and size of what the API sends cost nothing beyond the reply
// cap. A number or a boolean is taken as its text (a number as the API
// wrote it); a null, an object or an array in place of a value is skipped
// whole and its key recorded, so that one odd value costs that value only.
// Anything but an object (or null) at the top is an error.
class StringMapReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  std::optional<std::map<std::string, std::string>> result;
  std::vector<IgnoredConfigValue> ignored;
  std::string error;

  bool null() override { return depth_ == 0 ? true : Skip("null"); }
  bool boolean(bool val) override { return Value(val ? "true" : "false", "bool"); }
  bool number_integer(number_integer_t val) override { return Value(std::to_string(val), "number"); }
  bool number_unsigned(number_unsigned_t val) override { return Value(std::to_string(val), "number"); }
  bool number_float(number_float_t, const string_t& text) override { return Value(text, "number"); }
  bool binary(binary_t&) override { return Wrong("binary"); }
  bool string(string_t& val) override { return Value(std::move(val), "string"); }
  bool start_object(std::size_t) override {
    if (depth_ == 0) result.emplace();
    return Open("object");
  }
  bool key(string_t& val) override {
    if (depth_ == 1) key_ = std::move(val);
    return true;
  }
  bool end_object() override { return Close(); }
  bool start_array(std::size_t) override { return depth_ == 0 ? Wrong("array") : Open("array"); }
  bool end_array() override { return Close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    error = std::string("invalid JSON in the reply: ") + ex.what();
    return false;
  }

 private:
  bool Value(std::string val, const char* kind) {
    if (depth_ == 0) return Wrong(kind);
    if (depth_ == 1) (*result)[key_] = std::move(val);
    return true;  // deeper: inside a skipped value
  }
  bool Skip(const char* kind) {
    if (depth_ == 1) ignored.push_back({key_, kind});
    return true;
  }
  bool Open(const char* kind) {
    if (depth_ == 1) Skip(kind);
    ++depth_;
    return true;
  }
  bool Close() {
    --depth_;
    return true;
  }
  bool Wrong(const char* kind) {
    error = gofmt::Sprintf("json: cannot unmarshal %s into Go value of type map[string]string", kind);
    return false;
  }
  int depth_ = 0;
  std::string key_;
};

// The error of a transfer that libcurl ended early or that failed.
rt::Error TransferError(CURLcode rc, const Exchange& ex, const Target& target, const Route& route) {
  const Transfer& t = ex.transfer();
  const std::string& op = target.op;
  if (rc == CURLE_OPERATION_TIMEDOUT) {
    if (ex.ProxySilent()) return rt::Error::New(op + ProxySilentText(*route.proxy));
    return rt::Error::New(op + ex.CurlError(rc));
  }
  if (rc == CURLE_ABORTED_BY_CALLBACK && t.abort == Abort::kConnect) {
    return sock::ErrTimeout().Wrap(op + gofmt::Sprintf("dial tcp %s:%d", target.url.host, target.url.port));
  }
  if (rc == CURLE_ABORTED_BY_CALLBACK && t.abort == Abort::kTlsHandshake) {
    return rt::Error::New(op + "net/http: TLS handshake timeout");
  }
  if (rc == CURLE_ABORTED_BY_CALLBACK && t.abort == Abort::kResponseHeaders) {
    return rt::Error::New(op + "net/http: timeout awaiting response headers");
  }
  if (rc == CURLE_WRITE_ERROR && t.too_big) {
    return rt::Error::New(op + gofmt::Sprintf("reply body larger than %d bytes", kMaxReplyBody));
  }
  if (rc == CURLE_OUT_OF_MEMORY && !t.headers_done) {
    // libcurl's limit on one reply-header line, which it reports as running
    // out of memory. (Its limit on the whole block has a text of its own.)
    return rt::Error::New(op + gofmt::Sprintf("net/http: a server response header line exceeded %d bytes; aborted",
                                              CURL_MAX_HTTP_HEADER));
  }
  if (t.dial_err) return t.dial_err.WrapAs(op + t.dial_err.String());
  return rt::Error::New(op + ex.CurlError(rc));
}

// The error of a reply that arrived: a redirect (never followed) or a
// status above 299.
rt::Error StatusError(const Target& target, const std::optional<ApiResponse>& reply, bool* refused_redirect) {
  const int code = reply ? reply->StatusCode : 0;
  const bool redirect = code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
  if (redirect && !reply->HeaderValue("Location").empty()) {
    *refused_redirect = true;
    return rt::Error::New(target.op + "api-client does not follow HTTP redirects");
  }
  if (code > 299) return rt::Error::New("HTTP Status Code: " + reply->Status);
  return {};
}

}  // namespace

void CancelTimedOut(Handle& h, const std::string& shown_url) {
  const std::string uri = shown_url.substr(std::min(shown_url.size(), shown_url.find('/', shown_url.find("//") + 2)));
  log::Warnf("Cancelling request with uri %q", uri);
  const auto cancel_start = Clock::now();
  h.Close();
  log::Warnf(
      "Request with uri %q successfully cancelled after %v", uri,
      gofmt::Duration{std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - cancel_start).count()});
}

rt::Error ReplyError(CURLcode rc, const Exchange& ex, const Target& target, const Route& route,
                     const std::optional<ApiResponse>& reply, bool* refused_redirect) {
  *refused_redirect = false;
  if (rc != CURLE_OK) return TransferError(rc, ex, target, route);
  return StatusError(target, reply, refused_redirect);
}

bool BlankOnly(const std::string& s) { return s.find_first_not_of(" \t\r\n") == std::string::npos; }

rt::Error DecodeStringMap(const std::string& body, std::optional<std::map<std::string, std::string>>* out,
                          std::vector<IgnoredConfigValue>* ignored) {
  StringMapReader r;
  const bool ok = nlohmann::json::sax_parse(body, &r);
  *out = std::move(r.result);
  if (ignored != nullptr) *ignored = std::move(r.ignored);
  if (!ok) return rt::Error::New(r.error.empty() ? std::string("invalid JSON in the reply") : r.error);
  return {};
}

}  // namespace qx::api_client::internal
