#include "api-client/client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <zlib.h>

#include <chrono>
#include <cstring>
#include <nlohmann/json.hpp>

#include "api-client/dial_bridge.h"
#include "api-client/transport.h"
#include "config/redact.h"
#include "core/gofmt/gofmt.h"
#include "log/log.h"

namespace qx::api_client {

std::string BaseURI = "https://api.tarnwick.com/api";

namespace {

using Clock = std::chrono::steady_clock;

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

// ---- URLs ----------------------------------------------------------------------------

struct UrlParts {
  std::string scheme;  // lower case
  std::string host;    // without brackets
  uint16_t port = 0;
  std::string user, password;  // decoded
  std::string url;             // without user information
};

std::string GetPart(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* p = nullptr;
  if (curl_url_get(u, part, &p, flags) != CURLUE_OK || p == nullptr) return "";
  std::string s(p);
  curl_free(p);
  return s;
}

rt::Result<UrlParts> ParseURL(const std::string& text) {
  CURLU* u = curl_url();
  if (u == nullptr) return rt::Error::New("out of memory");
  const CURLUcode rc = curl_url_set(u, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) {
    curl_url_cleanup(u);
    return rt::Error::New(gofmt::Sprintf("parse %q: %s", RedactURI(text), curl_url_strerror(rc)));
  }
  UrlParts p;
  p.scheme = GetPart(u, CURLUPART_SCHEME);
  for (auto& c : p.scheme) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  p.host = GetPart(u, CURLUPART_HOST);
  if (p.host.size() >= 2 && p.host.front() == '[' && p.host.back() == ']') p.host = p.host.substr(1, p.host.size() - 2);
  p.port = static_cast<uint16_t>(std::strtoul(GetPart(u, CURLUPART_PORT, CURLU_DEFAULT_PORT).c_str(), nullptr, 10));
  p.user = GetPart(u, CURLUPART_USER, CURLU_URLDECODE);
  p.password = GetPart(u, CURLUPART_PASSWORD, CURLU_URLDECODE);
  curl_url_set(u, CURLUPART_USER, nullptr, 0);
  curl_url_set(u, CURLUPART_PASSWORD, nullptr, 0);
  p.url = GetPart(u, CURLUPART_URL);
  curl_url_cleanup(u);
  if (p.host.empty()) return rt::Error::New(gofmt::Sprintf("parse %q: no host", RedactURI(text)));
  return p;
}

bool IsLoopbackHost(const std::string& host) {
  if (strcasecmp(host.c_str(), "localhost") == 0) return true;
  in_addr a4{};
  if (inet_pton(AF_INET, host.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  in6_addr a6{};
  return inet_pton(AF_INET6, host.c_str(), &a6) == 1 && IN6_IS_ADDR_LOOPBACK(&a6);
}

// Why a request through an HTTP proxy got nowhere: the proxy took the
// connection but never answered the CONNECT request.
std::string ProxySilentText(const UrlParts& proxy) {
  const bool v6 = proxy.host.find(':') != std::string::npos;
  const std::string addr = (v6 ? "[" + proxy.host + "]" : proxy.host) + ":" + std::to_string(proxy.port);
  return "proxyconnect tcp: the proxy at " + addr + " did not answer the CONNECT request";
}

bool IsIPLiteral(const std::string& host) {
  in_addr a4{};
  in6_addr a6{};
  return inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

rt::Error CheckScheme(const UrlParts& p, const std::string& shown) {
  if (p.scheme == "https") return {};
  if (p.scheme == "http" && IsLoopbackHost(p.host)) return {};
  return rt::Error::New(
      gofmt::Sprintf("api-uri %q is not https: the API token is never sent in clear", RedactURI(shown)));
}

// Go's url.QueryEscape.
std::string QueryEscape(const std::string& s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string QueryString(const std::map<std::string, std::string>& params) {
  std::string q;
  for (const auto& [k, v] : params) {
    q += q.empty() ? "?" : "&";
    q += QueryEscape(k) + "=" + QueryEscape(v);
  }
  return q;
}

// Go's url.Error operation name: "Post", "Get", ...
std::string OpName(const std::string& method) {
  std::string op = method;
  for (size_t i = 1; i < op.size(); ++i) {
    if (op[i] >= 'A' && op[i] <= 'Z') op[i] = static_cast<char>(op[i] - 'A' + 'a');
  }
  return op;
}

// ---- bodies --------------------------------------------------------------------------

rt::Result<std::string> Gzip(const std::string& in) {
  z_stream z{};
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return rt::Error::New("gzip: cannot start the compressor");
  }
  std::string out(deflateBound(&z, in.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return rt::Error::New("gzip: compression failed");
  return out;
}

bool BlankOnly(const std::string& s) { return s.find_first_not_of(" \t\r\n") == std::string::npos; }

// Reads a flat JSON object of strings without building a document, so the
// depth and size of what the API sends cost nothing beyond the reply cap.
class StringMapReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  std::optional<std::map<std::string, std::string>> result;
  std::string error;

  bool null() override { return depth_ == 0 ? true : Wrong("null"); }
  bool boolean(bool) override { return Wrong("bool"); }
  bool number_integer(number_integer_t) override { return Wrong("number"); }
  bool number_unsigned(number_unsigned_t) override { return Wrong("number"); }
  bool number_float(number_float_t, const string_t&) override { return Wrong("number"); }
  bool binary(binary_t&) override { return Wrong("binary"); }
  bool string(string_t& val) override {
    if (depth_ != 1) return Wrong("string");
    (*result)[key_] = std::move(val);
    return true;
  }
  bool start_object(std::size_t) override {
    if (depth_ != 0) return Wrong("object");
    depth_ = 1;
    result.emplace();
    return true;
  }
  bool key(string_t& val) override {
    key_ = std::move(val);
    return true;
  }
  bool end_object() override {
    depth_ = 0;
    return true;
  }
  bool start_array(std::size_t) override { return Wrong("array"); }
  bool end_array() override { return false; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    error = std::string("invalid JSON in the reply: ") + ex.what();
    return false;
  }

 private:
  bool Wrong(const char* kind) {
    if (depth_ == 0) {
      error = gofmt::Sprintf("json: cannot unmarshal %s into Go value of type map[string]string", kind);
    } else {
      error = gofmt::Sprintf("json: cannot unmarshal %s into Go value of type string (key %q)", kind, key_);
    }
    return false;
  }
  int depth_ = 0;
  std::string key_;
};

rt::Error DecodeStringMap(const std::string& body, std::optional<std::map<std::string, std::string>>* out) {
  StringMapReader r;
  const bool ok = nlohmann::json::sax_parse(body, &r);
  *out = std::move(r.result);
  if (!ok) return rt::Error::New(r.error.empty() ? std::string("invalid JSON in the reply") : r.error);
  return {};
}

// ---- one exchange over libcurl ---------------------------------------------------------

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

enum class Abort { kNone, kConnect, kTlsHandshake, kResponseHeaders };

// What the callbacks of one transfer share. Callbacks never throw.
struct Transfer {
  CURL* curl = nullptr;
  // Reply.
  int code = 0;
  std::string status;
  std::vector<std::pair<std::string, std::string>> headers;
  bool headers_done = false;
  std::string body;
  bool too_big = false;
  // Our own dialing.
  const DialFunc* dial = nullptr;
  std::string dial_host;
  uint16_t dial_port = 0;
  rt::Error dial_err;
  std::chrono::milliseconds connect_timeout{0};
  // The relays of the connections dialled for this transfer, and when they
  // give up by themselves (after the request's own limit).
  std::vector<std::unique_ptr<BridgeRelay>> relays;
  Clock::time_point relay_deadline;
  // Time limits that libcurl has no option for, measured from when the
  // TCP connection is up (curl's own connect time covers the handshake too).
  Clock::time_point start;
  bool tls = false;
  // An https request through an HTTP proxy: a CONNECT tunnel comes first.
  bool tunnel = false;
  std::optional<Clock::time_point> tunnel_up;  // the proxy answered the CONNECT
  std::chrono::milliseconds tls_handshake_timeout{0};
  std::chrono::milliseconds response_header_timeout{0};
  std::vector<std::pair<int, ino_t>> sockets;  // opened for this transfer, with their inodes
  std::optional<Clock::time_point> tcp_up;
  Abort abort = Abort::kNone;

  void Opened(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) == 0) sockets.emplace_back(fd, st.st_ino);
  }
  // Whether one of this transfer's sockets is connected. curl may close a
  // socket meanwhile and the number be reused: the inode tells.
  bool AnyConnected() const {
    for (const auto& [fd, ino] : sockets) {
      struct stat st {};
      sockaddr_storage peer{};
      socklen_t len = sizeof peer;
      if (::fstat(fd, &st) == 0 && st.st_ino == ino &&
          ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0) {
        return true;
      }
    }
    return false;
  }
};

size_t OnHeader(char* p, size_t size, size_t n, void* ud) noexcept {
  auto* t = static_cast<Transfer*>(ud);
  const size_t len = size * n;
  try {
    std::string_view line(p, len);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.rfind("HTTP/", 0) == 0) {
      // A new reply (after an interim one): start over.
      t->headers.clear();
      t->headers_done = false;
      size_t sp = line.find(' ');
      std::string_view rest = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
      while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
      t->status = std::string(rest);
      t->code = std::atoi(t->status.c_str());
    } else if (line.empty()) {
      t->headers_done = t->code >= 200;
    } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
      std::string_view v = line.substr(colon + 1);
      while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
      while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
      if (t->headers.size() < 1000) t->headers.emplace_back(std::string(line.substr(0, colon)), std::string(v));
    }
  } catch (...) {
    return 0;
  }
  return len;
}

size_t OnBody(char* p, size_t size, size_t n, void* ud) noexcept {
  auto* t = static_cast<Transfer*>(ud);
  const size_t len = size * n;
  if (len > kMaxReplyBody - t->body.size()) {
    t->too_big = true;
    return 0;
  }
  try {
    t->body.append(p, len);
  } catch (...) {
    return 0;
  }
  return len;
}

int OnProgress(void* ud, curl_off_t, curl_off_t, curl_off_t, curl_off_t) noexcept {
  auto* t = static_cast<Transfer*>(ud);
  if (t->headers_done) return 0;
  const Clock::time_point now = Clock::now();
  curl_off_t handshaken = 0, sent = 0;
  curl_easy_getinfo(t->curl, CURLINFO_APPCONNECT_TIME_T, &handshaken);
  curl_easy_getinfo(t->curl, CURLINFO_PRETRANSFER_TIME_T, &sent);
  if (sent > 0) {
    // The request is out: the reply headers are due.
    const auto waited = now - t->start - std::chrono::microseconds(sent);
    if (waited > t->response_header_timeout) {
      t->abort = Abort::kResponseHeaders;
      return 1;
    }
    return 0;
  }
  if (!t->tcp_up && t->AnyConnected()) t->tcp_up = now;
  if (!t->tcp_up) {
    // Still resolving or connecting; a dial function keeps its own limits.
    if (t->dial == nullptr && now - t->start > t->connect_timeout) {
      t->abort = Abort::kConnect;
      return 1;
    }
    return 0;
  }
  if (t->tunnel && !t->tunnel_up) {
    // Waiting for the proxy's answer to CONNECT: only the request's own
    // limit applies; the TLS handshake starts once the tunnel is up.
    long connect_code = 0;
    curl_easy_getinfo(t->curl, CURLINFO_HTTP_CONNECTCODE, &connect_code);
    if (connect_code == 0) return 0;
    t->tunnel_up = now;
  }
  const Clock::time_point tls_from = t->tunnel_up ? *t->tunnel_up : *t->tcp_up;
  if (t->tls && handshaken == 0 && now - tls_from > t->tls_handshake_timeout) {
    t->abort = Abort::kTlsHandshake;
    return 1;
  }
  return 0;
}

// Opens the socket curl connects: a plain one, or the bridge to a
// connection made by the dial function.
curl_socket_t OnOpenSocket(void* ud, curlsocktype purpose, curl_sockaddr* address) noexcept {
  auto* t = static_cast<Transfer*>(ud);
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
  try {
    if (t->dial == nullptr) {
      const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
      if (fd >= 0) t->Opened(fd);
      return fd >= 0 ? fd : CURL_SOCKET_BAD;
    }
    rt::Result<int> fd = (*t->dial)(t->dial_host, t->dial_port);
    if (!fd.ok()) {
      t->dial_err = fd.err();
      return CURL_SOCKET_BAD;
    }
    t->relays.reserve(t->relays.size() + 1);  // so that keeping the relay cannot fail
    rt::Result<Bridge> b = BridgeDialled(*fd, t->relay_deadline);
    if (!b.ok()) {
      t->dial_err = b.err();
      return CURL_SOCKET_BAD;
    }
    t->relays.push_back(std::move(b->relay));
    // curl connects the socket to the address it is given back.
    address->family = AF_INET;
    address->socktype = SOCK_STREAM;
    address->protocol = IPPROTO_TCP;
    address->addrlen = sizeof(sockaddr_in);
    static_assert(sizeof(sockaddr_in) <= sizeof(address->addr));
    std::memcpy(&address->addr, &b->connect_to, sizeof(sockaddr_in));
    t->Opened(b->curl_fd);
    return b->curl_fd;
  } catch (const std::exception& e) {
    t->dial_err = rt::Error::New(e.what());
  } catch (...) {
    t->dial_err = rt::Error::New("dial failed");
  }
  return CURL_SOCKET_BAD;
}

// A curl handle with the connections it keeps open, and the relays of those
// that a dial function made: the handle owns them, so closing it ends them.
struct Handle {
  CURL* curl = nullptr;
  bool dialed = false;  // its connections were made by a dial function
  std::vector<std::unique_ptr<BridgeRelay>> relays;

  // Drops the relays whose connections are gone.
  void Prune() {
    std::erase_if(relays, [](const std::unique_ptr<BridgeRelay>& r) { return r->Done(); });
  }
  // Closes the connections, then ends their relays and waits for them.
  void Close() {
    if (curl != nullptr) curl_easy_cleanup(curl);
    curl = nullptr;
    relays.clear();
  }
};

}  // namespace

// Idle handles keep their connections open for the next request.
struct Client::Pool {
  static constexpr size_t kMaxIdle = 4;
  std::mutex mu;
  std::vector<Handle> idle;

  Handle Take(bool dialed) {
    std::lock_guard<std::mutex> lk(mu);
    while (!idle.empty()) {
      Handle h = std::move(idle.back());
      idle.pop_back();
      // A handle whose connections came another way (or whose name entries
      // point nowhere real) is never reused.
      if (h.dialed == dialed) return h;
      h.Close();
    }
    GlobalInit();
    return Handle{curl_easy_init(), dialed, {}};
  }
  void Give(Handle h) {
    std::lock_guard<std::mutex> lk(mu);
    if (idle.size() < kMaxIdle) {
      idle.push_back(std::move(h));
    } else {
      h.Close();
    }
  }
  ~Pool() {
    for (auto& h : idle) h.Close();
  }
};

rt::Error CheckBaseURI(const std::string& uri) {
  rt::Result<UrlParts> p = ParseURL(uri);
  if (!p.ok()) return p.err();
  return CheckScheme(*p, uri);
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
  Reply out;
  // Dry run: writes are answered here.
  if (ReadOnly() && method != "GET" && method != "HEAD") {
    out.Response = ApiResponse{200, "200 OK", {}};
    return out;
  }

  std::optional<std::string> payload;
  if (body != nullptr) {
    jsonw::Writer w;
    (*body)(w);
    if (w.Err()) {
      out.Err = w.Err();
      return out;
    }
    rt::Result<std::string> gz = Gzip(w.Str());
    if (!gz.ok()) {
      out.Err = gz.err();
      return out;
    }
    payload = std::move(*gz);
  }

  const std::string url = base_ + "/" + ApiVersion + endpoint + QueryString(params);
  rt::Result<UrlParts> target = ParseURL(url);
  if (!target.ok()) {
    out.Err = target.err();
    return out;
  }
  if (rt::Error e = CheckScheme(*target, base_)) {
    out.Err = e;
    return out;
  }
  const std::string shown_url = target->url;
  const std::string op = OpName(method) + " " + gofmt::Quote(shown_url) + ": ";

  const Transport tr = DefaultTransport();
  Transfer t;

  // Which proxy, if any. A loopback API is always reached directly: on
  // plain http a proxy would see the token.
  const bool loopback = IsLoopbackHost(target->host);
  const bool dialed = tr.dial && !loopback;
  std::optional<UrlParts> proxy;
  if (tr.proxy && !loopback) {
    rt::Result<std::string> chosen = tr.proxy(shown_url);
    if (!chosen.ok()) {
      Count(endpoint, payload);
      out.Err = chosen.err().WrapAs(op + "proxyconnect: " + chosen.err().String());
      return out;
    }
    if (!chosen->empty()) {
      rt::Result<UrlParts> p = ParseURL(*chosen);
      if (!p.ok() || (p->scheme != "http" && p->scheme != "https")) {
        Count(endpoint, payload);
        out.Err = rt::Error::New(op + "proxyconnect: unusable proxy " + gofmt::Quote(RedactURI(*chosen)));
        return out;
      }
      proxy = std::move(*p);
    }
  }

  Handle h = pool_->Take(dialed);
  CURL* c = h.curl;
  if (c == nullptr) {
    out.Err = rt::Error::New(op + "cannot start a transfer");
    return out;
  }
  curl_easy_reset(c);
  t.curl = c;
  t.tls = target->scheme == "https";
  t.tunnel = t.tls && proxy.has_value();
  t.tls_handshake_timeout = tr.tls_handshake_timeout;
  t.connect_timeout = tr.connect_timeout;
  t.response_header_timeout = tr.response_header_timeout;
  // A relay outlives the request's limit by a little, so that curl reports
  // its own time-out first; a request that reuses the connection extends it.
  t.relay_deadline = Clock::now() + tr.request_timeout + std::chrono::seconds(1);
  h.Prune();
  for (auto& r : h.relays) r->ExtendTo(t.relay_deadline);

  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_URL, shown_url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https,http");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(tr.request_timeout.count()));
  // The connect and handshake limits are kept by OnProgress, so a time-out
  // reported by curl is always the request's own limit.
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);

  // Roots: the given ones replace the operating system's.
  curl_blob roots{const_cast<char*>(tr.root_certs_pem.data()), tr.root_certs_pem.size(), CURL_BLOB_COPY};
  if (!tr.root_certs_pem.empty() || !tr.test_ca_file.empty()) {
    curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(c, CURLOPT_PROXY_CAPATH, nullptr);
    curl_easy_setopt(c, CURLOPT_CAINFO, tr.test_ca_file.empty() ? nullptr : tr.test_ca_file.c_str());
    curl_easy_setopt(c, CURLOPT_PROXY_CAINFO, tr.test_ca_file.empty() ? nullptr : tr.test_ca_file.c_str());
    if (!tr.root_certs_pem.empty()) {
      curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &roots);
      curl_easy_setopt(c, CURLOPT_PROXY_CAINFO_BLOB, &roots);
    }
  }

  // Proxy: none unless chosen. The environment is never read here, and
  // libcurl's own reading of NO_PROXY is switched off: the choice above
  // already applied the bypass rules.
  curl_easy_setopt(c, CURLOPT_NOPROXY, "");
  std::string proxy_url;
  if (proxy) {
    const bool v6 = proxy->host.find(':') != std::string::npos;
    proxy_url =
        proxy->scheme + "://" + (v6 ? "[" + proxy->host + "]" : proxy->host) + ":" + std::to_string(proxy->port);
    curl_easy_setopt(c, CURLOPT_PROXY, proxy_url.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPPROXYTUNNEL, t.tls ? 1L : 0L);
    curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    if (!proxy->user.empty() || !proxy->password.empty()) {
      curl_easy_setopt(c, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC));
      curl_easy_setopt(c, CURLOPT_PROXYUSERNAME, proxy->user.c_str());
      curl_easy_setopt(c, CURLOPT_PROXYPASSWORD, proxy->password.c_str());
    }
  } else {
    curl_easy_setopt(c, CURLOPT_PROXY, "");
  }

  // Connections: made by the dial function when there is one (curl then
  // needs no name resolution: its entry for the host is a placeholder that
  // our socket callback replaces with the bridge), else by curl with
  // keep-alive.
  curl_slist* resolve = nullptr;
  curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, OnOpenSocket);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, &t);
  if (dialed) {
    t.dial = &tr.dial;
    t.dial_host = proxy ? proxy->host : target->host;
    t.dial_port = proxy ? proxy->port : target->port;
    if (!IsIPLiteral(t.dial_host)) {
      resolve = curl_slist_append(resolve, (t.dial_host + ":" + std::to_string(t.dial_port) + ":127.0.0.1").c_str());
      curl_easy_setopt(c, CURLOPT_RESOLVE, resolve);
    }
  } else {
    const long ka = static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(tr.keep_alive).count());
    curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(c, CURLOPT_TCP_KEEPIDLE, ka > 0 ? ka : 1L);
    curl_easy_setopt(c, CURLOPT_TCP_KEEPINTVL, ka > 0 ? ka : 1L);
  }

  // Method and body.
  if (method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (method == "GET" && !payload) {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else {
    // curl reads the body during the transfer: it must outlive perform.
    static const char kNoBody[] = "";
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload ? payload->size() : 0));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, payload ? payload->data() : kNoBody);
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  curl_slist* headers = nullptr;
  for (const auto& [k, v] : Headers) headers = curl_slist_append(headers, (k + ": " + v).c_str());
  headers = curl_slist_append(headers, "Content-Type: application/json");
  if (payload) headers = curl_slist_append(headers, "Content-Encoding: gzip");
  headers = curl_slist_append(headers, "Expect:");  // no 100-continue round trip
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);

  t.start = Clock::now();
  const CURLcode rc = curl_easy_perform(c);
  Count(endpoint, payload);
  for (auto& r : t.relays) h.relays.push_back(std::move(r));
  long connect_code = 0;
  curl_easy_getinfo(c, CURLINFO_HTTP_CONNECTCODE, &connect_code);
  // The tunnel's TCP connection was up but the proxy never answered CONNECT.
  const bool proxy_silent = t.tunnel && connect_code == 0 && t.tcp_up.has_value();

  curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(c, CURLOPT_RESOLVE, nullptr);
  curl_slist_free_all(headers);
  curl_slist_free_all(resolve);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);

  if (t.headers_done) out.Response = ApiResponse{t.code, t.status, std::move(t.headers)};

  bool refused_redirect = false;
  if (rc == CURLE_OPERATION_TIMEDOUT) {
    // The request's own limit: give the connection up.
    const std::string uri = shown_url.substr(std::min(shown_url.size(), shown_url.find('/', shown_url.find("//") + 2)));
    log::Warnf("Cancelling request with uri %q", uri);
    const auto cancel_start = Clock::now();
    h.Close();
    log::Warnf(
        "Request with uri %q successfully cancelled after %v", uri,
        gofmt::Duration{std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - cancel_start).count()});
    if (proxy_silent) {
      out.Err = rt::Error::New(op + ProxySilentText(*proxy));
    } else {
      out.Err = rt::Error::New(op + (errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc)));
    }
  } else if (rc == CURLE_ABORTED_BY_CALLBACK && t.abort == Abort::kConnect) {
    out.Err = rt::Error::New(op + gofmt::Sprintf("dial tcp %s:%d: i/o timeout", target->host, target->port));
  } else if (rc == CURLE_ABORTED_BY_CALLBACK && t.abort == Abort::kTlsHandshake) {
    out.Err = rt::Error::New(op + "net/http: TLS handshake timeout");
  } else if (rc == CURLE_ABORTED_BY_CALLBACK && t.abort == Abort::kResponseHeaders) {
    out.Err = rt::Error::New(op + "net/http: timeout awaiting response headers");
  } else if (rc == CURLE_WRITE_ERROR && t.too_big) {
    out.Err = rt::Error::New(op + gofmt::Sprintf("reply body larger than %d bytes", kMaxReplyBody));
  } else if (rc == CURLE_OUT_OF_MEMORY && !t.headers_done) {
    // libcurl's limit on one reply-header line, which it reports as running
    // out of memory. (Its limit on the whole block has a text of its own.)
    out.Err = rt::Error::New(op + gofmt::Sprintf("net/http: a server response header line exceeded %d bytes; aborted",
                                                 CURL_MAX_HTTP_HEADER));
  } else if (rc != CURLE_OK && t.dial_err) {
    out.Err = t.dial_err.WrapAs(op + t.dial_err.String());
  } else if (rc != CURLE_OK) {
    out.Err = rt::Error::New(op + (errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc)));
  } else {
    const int code = out.Response ? out.Response->StatusCode : 0;
    const bool redirect = code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
    if (redirect && !out.Response->HeaderValue("Location").empty()) {
      refused_redirect = true;
      out.Err = rt::Error::New(op + "api-client does not follow HTTP redirects");
    } else if (code > 299) {
      out.Err = rt::Error::New("HTTP Status Code: " + out.Response->Status);
    }
  }
  if (h.curl != nullptr) {
    // Nothing of this request (buffers, callbacks' data) stays behind in
    // the handle; its open connection does.
    curl_easy_reset(h.curl);
    pool_->Give(std::move(h));
  }

  // The reply body, also for error statuses; an empty one is no error.
  if (rc == CURLE_OK && out.Response && decode != nullptr && !refused_redirect && method != "HEAD" &&
      !BlankOnly(t.body)) {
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
  const Client::Decoder decode = [&](const std::string& b) { return DecodeStringMap(b, &out.Config); };
  Reply r =
      client_->MakeRequest("GET", gofmt::Sprintf("/hosts/%d/agents/%s/config", hostID, agentType), {}, &body, &decode);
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
