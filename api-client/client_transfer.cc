#include "api-client/client_transfer.h"

#include <sys/socket.h>
#include <sys/stat.h>

#include <cstring>

#include "core/netaddr/netaddr.h"

namespace qx::api_client::internal {

namespace {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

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

}  // namespace

void Transfer::Opened(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) == 0) sockets.emplace_back(fd, st.st_ino);
}

bool Transfer::AnyConnected() const {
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

// ---- handles ---------------------------------------------------------------------------

void Handle::Prune() {
  std::erase_if(relays, [](const std::unique_ptr<BridgeRelay>& r) { return r->Done(); });
}

void Handle::Close() {
  if (curl != nullptr) curl_easy_cleanup(curl);
  curl = nullptr;
  relays.clear();
}

Handle HandlePool::Take(bool dialed) {
  std::lock_guard<std::mutex> lk(mu_);
  while (!idle_.empty()) {
    Handle h = std::move(idle_.back());
    idle_.pop_back();
    // A handle whose connections came another way (or whose name entries
    // point nowhere real) is never reused.
    if (h.dialed == dialed) return h;
    h.Close();
  }
  GlobalInit();
  return Handle{curl_easy_init(), dialed, {}};
}

void HandlePool::Give(Handle h) {
  std::lock_guard<std::mutex> lk(mu_);
  if (idle_.size() < kMaxIdle) {
    idle_.push_back(std::move(h));
  } else {
    h.Close();
  }
}

HandlePool::~HandlePool() {
  for (auto& h : idle_) h.Close();
}

// ---- one exchange ----------------------------------------------------------------------

Exchange::Exchange(Handle& h, const Transport& tr, const Target& target, const Route& route)
    : h_(h), c_(h.curl) {
  curl_easy_reset(c_);
  t_.curl = c_;
  t_.tls = target.url.scheme == "https";
  t_.tunnel = t_.tls && route.proxy.has_value();
  t_.tls_handshake_timeout = tr.tls_handshake_timeout;
  t_.connect_timeout = tr.connect_timeout;
  t_.response_header_timeout = tr.response_header_timeout;
  // A relay outlives the request's limit by a little, so that curl reports
  // its own time-out first; a request that reuses the connection extends it.
  t_.relay_deadline = Clock::now() + tr.request_timeout + std::chrono::seconds(1);
  h_.Prune();
  for (auto& r : h_.relays) r->ExtendTo(t_.relay_deadline);

  SetBasics(tr, target);
  SetRoots(tr);
  SetProxy(route);
  SetConnections(tr, target, route);
}

Exchange::~Exchange() { FreeLists(); }

void Exchange::SetBasics(const Transport& tr, const Target& target) {
  curl_easy_setopt(c_, CURLOPT_ERRORBUFFER, errbuf_);
  curl_easy_setopt(c_, CURLOPT_URL, target.shown.c_str());
  curl_easy_setopt(c_, CURLOPT_PROTOCOLS_STR, "https,http");
  curl_easy_setopt(c_, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c_, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(c_, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c_, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(c_, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c_, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c_, CURLOPT_TIMEOUT_MS, static_cast<long>(tr.request_timeout.count()));
  // The connect and handshake limits are kept by OnProgress, so a time-out
  // reported by curl is always the request's own limit.
  curl_easy_setopt(c_, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(c_, CURLOPT_HEADERDATA, &t_);
  curl_easy_setopt(c_, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(c_, CURLOPT_WRITEDATA, &t_);
  curl_easy_setopt(c_, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c_, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(c_, CURLOPT_XFERINFODATA, &t_);
}

// Roots: the given ones replace the operating system's.
void Exchange::SetRoots(const Transport& tr) {
  if (tr.root_certs_pem.empty() && tr.test_ca_file.empty()) return;
  curl_blob roots{const_cast<char*>(tr.root_certs_pem.data()), tr.root_certs_pem.size(), CURL_BLOB_COPY};
  curl_easy_setopt(c_, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(c_, CURLOPT_PROXY_CAPATH, nullptr);
  curl_easy_setopt(c_, CURLOPT_CAINFO, tr.test_ca_file.empty() ? nullptr : tr.test_ca_file.c_str());
  curl_easy_setopt(c_, CURLOPT_PROXY_CAINFO, tr.test_ca_file.empty() ? nullptr : tr.test_ca_file.c_str());
  if (!tr.root_certs_pem.empty()) {
    curl_easy_setopt(c_, CURLOPT_CAINFO_BLOB, &roots);
    curl_easy_setopt(c_, CURLOPT_PROXY_CAINFO_BLOB, &roots);
  }
}

// Proxy: none unless chosen. The environment is never read here, and
// libcurl's own reading of NO_PROXY is switched off: the choice of the
// route already applied the bypass rules.
void Exchange::SetProxy(const Route& route) {
  curl_easy_setopt(c_, CURLOPT_NOPROXY, "");
  if (!route.proxy) {
    curl_easy_setopt(c_, CURLOPT_PROXY, "");
    return;
  }
  const UrlParts& proxy = *route.proxy;
  proxy_url_ = proxy.scheme + "://" + netaddr::JoinHostPort(proxy.host, std::to_string(proxy.port));
  curl_easy_setopt(c_, CURLOPT_PROXY, proxy_url_.c_str());
  curl_easy_setopt(c_, CURLOPT_HTTPPROXYTUNNEL, t_.tls ? 1L : 0L);
  curl_easy_setopt(c_, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (!proxy.user.empty() || !proxy.password.empty()) {
    curl_easy_setopt(c_, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC));
    curl_easy_setopt(c_, CURLOPT_PROXYUSERNAME, proxy.user.c_str());
    curl_easy_setopt(c_, CURLOPT_PROXYPASSWORD, proxy.password.c_str());
  }
}

// Connections: made by the dial function when there is one (curl then
// needs no name resolution: its entry for the host is a placeholder that
// our socket callback replaces with the bridge), else by curl with
// keep-alive.
void Exchange::SetConnections(const Transport& tr, const Target& target, const Route& route) {
  curl_easy_setopt(c_, CURLOPT_OPENSOCKETFUNCTION, OnOpenSocket);
  curl_easy_setopt(c_, CURLOPT_OPENSOCKETDATA, &t_);
  if (route.dialed) {
    t_.dial = &tr.dial;
    t_.dial_host = route.proxy ? route.proxy->host : target.url.host;
    t_.dial_port = route.proxy ? route.proxy->port : target.url.port;
    if (!netaddr::ParseIP(t_.dial_host)) {
      resolve_ = curl_slist_append(resolve_, (t_.dial_host + ":" + std::to_string(t_.dial_port) + ":127.0.0.1").c_str());
      curl_easy_setopt(c_, CURLOPT_RESOLVE, resolve_);
    }
    return;
  }
  const long ka = static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(tr.keep_alive).count());
  curl_easy_setopt(c_, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(c_, CURLOPT_TCP_KEEPIDLE, ka > 0 ? ka : 1L);
  curl_easy_setopt(c_, CURLOPT_TCP_KEEPINTVL, ka > 0 ? ka : 1L);
}

void Exchange::SetMethodAndBody(const std::string& method, const std::optional<std::string>& payload) {
  if (method == "HEAD") {
    curl_easy_setopt(c_, CURLOPT_NOBODY, 1L);
  } else if (method == "GET" && !payload) {
    curl_easy_setopt(c_, CURLOPT_HTTPGET, 1L);
  } else {
    // curl reads the body during the transfer: it must outlive perform.
    static const char kNoBody[] = "";
    curl_easy_setopt(c_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload ? payload->size() : 0));
    curl_easy_setopt(c_, CURLOPT_POSTFIELDS, payload ? payload->data() : kNoBody);
    curl_easy_setopt(c_, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
}

void Exchange::SetHeaders(const std::map<std::string, std::string>& headers, bool gzipped) {
  for (const auto& [k, v] : headers) headers_ = curl_slist_append(headers_, (k + ": " + v).c_str());
  headers_ = curl_slist_append(headers_, "Content-Type: application/json");
  if (gzipped) headers_ = curl_slist_append(headers_, "Content-Encoding: gzip");
  headers_ = curl_slist_append(headers_, "Expect:");  // no 100-continue round trip
  curl_easy_setopt(c_, CURLOPT_HTTPHEADER, headers_);
}

CURLcode Exchange::Perform() {
  t_.start = Clock::now();
  const CURLcode rc = curl_easy_perform(c_);
  for (auto& r : t_.relays) h_.relays.push_back(std::move(r));
  long connect_code = 0;
  curl_easy_getinfo(c_, CURLINFO_HTTP_CONNECTCODE, &connect_code);
  proxy_silent_ = t_.tunnel && connect_code == 0 && t_.tcp_up.has_value();

  curl_easy_setopt(c_, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(c_, CURLOPT_RESOLVE, nullptr);
  FreeLists();
  curl_easy_setopt(c_, CURLOPT_ERRORBUFFER, nullptr);
  return rc;
}

void Exchange::FreeLists() {
  curl_slist_free_all(headers_);
  curl_slist_free_all(resolve_);
  headers_ = resolve_ = nullptr;
}

std::string Exchange::CurlError(CURLcode rc) const {
  return errbuf_[0] != '\0' ? errbuf_ : curl_easy_strerror(rc);
}

}  // namespace qx::api_client::internal
