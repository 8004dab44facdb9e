/*
 * Runs a plain or TLS HTTP/1.1 test server on loopback, using a certificate chain made when the
 * server is built. The constructor creates a CA and a leaf certificate and writes the CA to a
 * temporary file. When TLS is asked for, it also builds the TLS context, and only then starts the
 * ConnectionServer, which calls Serve for each connection. Serve reads requests through Stream,
 * records them under mu_, and wakes waiters on cv_. It answers each request with the next queued
 * reply, else with the handler's reply, else with an empty JSON object. Stop wakes every wait on
 * cv_ before shutting the sockets down.
 */
#include "tests/support/https_server.h"
#include "tests/support/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <stdlib.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace qx::testsupport {

namespace {

// kMaxHead caps both the bytes buffered without a CRLF and the total header length; kMaxBody caps
// a request body at 64 MiB.
constexpr size_t kMaxHead = 1 << 20;
constexpr size_t kMaxBody = 64 << 20;

bool IEquals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Leading spaces and tabs are dropped; at the end, carriage returns are dropped too.
std::string Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return std::string(s);
}

// Appends the text of the oldest error in this thread's OpenSSL error queue.
[[noreturn]] void Fail(const std::string& what) {
  char buf[256];
  ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
  throw std::runtime_error("test certificates: " + what + ": " + buf);
}

// p points into the BIO's own buffer, so the text is copied out before BIO_free.
std::string PemOf(X509* x) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, x);
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  std::string s(p, static_cast<size_t>(n));
  BIO_free(b);
  return s;
}

std::string PemOf(EVP_PKEY* k) {
  BIO* b = BIO_new(BIO_s_mem());
  // Written unencrypted, since no cipher is given.
  PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  std::string s(p, static_cast<size_t>(n));
  BIO_free(b);
  return s;
}

void AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Giving both issuer and subject lets the "hash" and "keyid:always" values read their keys from
  // the right certificates.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ex = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ex == nullptr) Fail(std::string("extension ") + value);
  X509_add_ext(cert, ex, -1);
  X509_EXTENSION_free(ex);
}

X509* NewCert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, bool ca) {
  X509* x = X509_new();
  // The value 2 means X.509 v3, which extensions require.
  X509_set_version(x, 2);
  uint64_t serial = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial);
  // Shifting right by one keeps the random serial non-negative as an int64_t.
  ASN1_INTEGER_set_int64(X509_get_serialNumber(x), static_cast<int64_t>(serial >> 1));
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_set_pubkey(x, key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("qx tests"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  // With no issuer, the certificate is its own issuer, and issuer_key must then be its own key.
  X509* iss = issuer != nullptr ? issuer : x;
  X509_set_issuer_name(x, X509_get_subject_name(iss));
  AddExt(x, iss, NID_subject_key_identifier, "hash");
  AddExt(x, iss, NID_authority_key_identifier, "keyid:always");
  if (ca) {
    AddExt(x, iss, NID_basic_constraints, "critical,CA:TRUE");
    AddExt(x, iss, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    AddExt(x, iss, NID_basic_constraints, "critical,CA:FALSE");
    AddExt(x, iss, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    AddExt(x, iss, NID_ext_key_usage, "serverAuth");
    AddExt(x, iss, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost,DNS:api.qx.invalid");
  }
  if (X509_sign(x, issuer_key, EVP_sha256()) == 0) Fail("sign");
  return x;
}

// Reads and writes one accepted connection, with or without TLS.
struct Stream {
  int fd = -1;
  SSL* ssl = nullptr;
  std::string buf;  // read but not consumed

  // Errors, end of stream and zero-byte reads all become -1, so callers only test for a positive
  // count.
  long Read(char* p, size_t n) {
    if (ssl != nullptr) {
      int r = SSL_read(ssl, p, static_cast<int>(n));
      return r > 0 ? r : -1;
    }
    ssize_t r = ::recv(fd, p, n, 0);
    return r > 0 ? r : -1;
  }
  bool Fill() {
    char tmp[16384];
    long n = Read(tmp, sizeof tmp);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<size_t>(n));
    return true;
  }
  bool WriteAll(std::string_view s) {
    while (!s.empty()) {
      long n;
      if (ssl != nullptr) {
        n = SSL_write(ssl, s.data(), static_cast<int>(s.size()));
      } else {
        n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
      }
      if (n <= 0) return false;
      s.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // One line without its CRLF.
  bool Line(std::string* out) {
    for (;;) {
      size_t at = buf.find("\r\n");
      if (at != std::string::npos) {
        *out = buf.substr(0, at);
        buf.erase(0, at + 2);
        return true;
      }
      // Gives up when more than kMaxHead bytes sit in buf with no CRLF, or when the peer stops
      // sending.
      if (buf.size() > kMaxHead || !Fill()) return false;
    }
  }
  bool Exactly(size_t n, std::string* out) {
    while (buf.size() < n) {
      if (!Fill()) return false;
    }
    // Bytes beyond n stay in buf for the next request on the same connection.
    out->append(buf, 0, n);
    buf.erase(0, n);
    return true;
  }
};

bool ReadRequest(Stream& s, HttpRequest* req) {
  std::string line;
  if (!s.Line(&line)) return false;
  size_t sp1 = line.find(' ');
  // The target lies between the first and last spaces, so "GET /a b HTTP/1.1" gives "/a b"; a line
  // with a single space fails.
  size_t sp2 = line.rfind(' ');
  if (sp1 == std::string::npos || sp2 == sp1) return false;
  req->method = line.substr(0, sp1);
  req->target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  size_t head = 0;
  for (;;) {
    if (!s.Line(&line)) return false;
    if (line.empty()) break;
    head += line.size();
    if (head > kMaxHead) return false;
    size_t colon = line.find(':');
    if (colon == std::string::npos) return false;
    req->headers.emplace_back(line.substr(0, colon), Trim(std::string_view(line).substr(colon + 1)));
  }
  // Chunked encoding wins over Content-Length when both are present.
  if (IEquals(req->Header("Transfer-Encoding"), "chunked")) {
    for (;;) {
      if (!s.Line(&line)) return false;
      // Chunk sizes are hex, and strtoul stops at a ';' extension: "1a;x" gives 26.
      size_t n = std::strtoul(line.c_str(), nullptr, 16);
      if (n > kMaxBody || req->body.size() + n > kMaxBody) return false;
      if (n == 0) {
        // Trailer lines after the zero chunk are read and dropped, and the request counts as read
        // even if the stream ends among them.
        while (s.Line(&line) && !line.empty()) {
        }
        return true;
      }
      // The second Line call consumes the CRLF after each chunk's data.
      if (!s.Exactly(n, &req->body) || !s.Line(&line)) return false;
    }
  }
  const std::string cl = req->Header("Content-Length");
  if (!cl.empty()) {
    size_t n = std::strtoul(cl.c_str(), nullptr, 10);
    if (n > kMaxBody) return false;
    return s.Exactly(n, &req->body);
  }
  // With neither header, the body stays empty.
  return true;
}

std::string ReplyBytes(const HttpReply& r) {
  // When gzip is set, the computed Content-Length counts the compressed bytes.
  std::string body = r.gzip ? GzipText(r.body) : r.body;
  std::string out = "HTTP/1.1 " + std::to_string(r.status) + " " + r.reason + "\r\n";
  bool has_length = false;
  for (const auto& [k, v] : r.headers) {
    out += k + ": " + v + "\r\n";
    // A caller's own Content-Length suppresses the computed one, even when it disagrees with the
    // body.
    has_length = has_length || IEquals(k, "Content-Length");
  }
  if (r.gzip) out += "Content-Encoding: gzip\r\n";
  if (r.close_after) out += "Connection: close\r\n";
  if (r.chunked) {
    out += "Transfer-Encoding: chunked\r\n\r\n";
    // Two chunks when there is something to send, to exercise reassembly.
    const size_t half = body.size() / 2;
    // A 5-byte body goes out as a 2-byte chunk and then a 3-byte chunk; an empty body sends only
    // the final zero chunk.
    for (std::string_view part : {std::string_view(body).substr(0, half), std::string_view(body).substr(half)}) {
      if (part.empty()) continue;
      char size[32];
      std::snprintf(size, sizeof size, "%zx\r\n", part.size());
      out += size;
      out += part;
      out += "\r\n";
    }
    out += "0\r\n\r\n";
    return out;
  }
  if (!has_length) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "\r\n";
  out += body;
  return out;
}

}  // namespace

// Matches names case-insensitively and returns the first match; an absent header and an empty
// value both give "".
std::string HttpRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (IEquals(k, name)) return v;
  }
  return "";
}

bool HttpRequest::HasHeader(std::string_view name) const { return HeaderCount(name) > 0; }

int HttpRequest::HeaderCount(std::string_view name) const {
  int n = 0;
  for (const auto& [k, v] : headers) n += IEquals(k, name) ? 1 : 0;
  return n;
}

// The target up to its first '?': "/v1/x?a=1" gives "/v1/x".
std::string HttpRequest::Path() const { return target.substr(0, target.find('?')); }

std::string HttpRequest::GunzippedBody() const { return GunzipText(body); }

std::string GzipText(std::string_view s) {
  z_stream z{};
  // Window bits 15 + 16 make zlib write a gzip wrapper instead of a zlib one.
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return "";
  // deflateBound plus some slack lets a single deflate call with Z_FINISH complete the stream.
  std::string out(deflateBound(&z, s.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(s.data()));
  z.avail_in = static_cast<uInt>(s.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::string GunzipText(std::string_view s) {
  z_stream z{};
  // 15 + 16 accepts gzip input only, so any other input gives "".
  if (inflateInit2(&z, 15 + 16) != Z_OK) return "";
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(s.data()));
  z.avail_in = static_cast<uInt>(s.size());
  std::string out;
  char tmp[16384];
  int rc;
  do {
    z.next_out = reinterpret_cast<Bytef*>(tmp);
    z.avail_out = sizeof tmp;
    // Any code other than Z_OK or Z_STREAM_END, including Z_BUF_ERROR once truncated input runs
    // out, returns "".
    rc = inflate(&z, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      inflateEnd(&z);
      return "";
    }
    out.append(tmp, sizeof tmp - z.avail_out);
  } while (rc != Z_STREAM_END);
  inflateEnd(&z);
  return out;
}

TestCertificates MakeTestCertificates() {
  EVP_PKEY* ca_key = EVP_EC_gen("P-256");
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (ca_key == nullptr || key == nullptr) Fail("key");
  X509* ca = NewCert(ca_key, "qx test root", nullptr, ca_key, true);
  X509* cert = NewCert(key, "127.0.0.1", ca, ca_key, false);
  // Only PEM text leaves this function; the keys and certificates are freed before it returns.
  TestCertificates out{PemOf(ca), PemOf(cert), PemOf(key)};
  X509_free(cert);
  X509_free(ca);
  EVP_PKEY_free(key);
  EVP_PKEY_free(ca_key);
  return out;
}

// The connection server listens from construction but accepts only after Start at the end of the
// body, when the certificates and any TLS context exist.
HttpsServer::HttpsServer(bool tls)
    : tls_(tls), tmp_dir_("qx-https"), conns_("test server", 64, [this](int fd, int number) { Serve(fd, number); }) {
  ::signal(SIGPIPE, SIG_IGN);
  certs_ = MakeTestCertificates();
  ca_file_ = tmp_dir_.Path("ca.pem");
  // The CA file is written in both modes.
  std::ofstream(ca_file_) << certs_.ca_pem;

  if (tls_) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    BIO* cb = BIO_new_mem_buf(certs_.cert_pem.data(), static_cast<int>(certs_.cert_pem.size()));
    X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    BIO* kb = BIO_new_mem_buf(certs_.key_pem.data(), static_cast<int>(certs_.key_pem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    if (cert == nullptr || key == nullptr || SSL_CTX_use_certificate(ctx, cert) != 1 ||
        SSL_CTX_use_PrivateKey(ctx, key) != 1) {
      Fail("server context");
    }
    // SSL_CTX_use_certificate and SSL_CTX_use_PrivateKey take their own references, so the parsed
    // copies can be freed here.
    X509_free(cert);
    EVP_PKEY_free(key);
    BIO_free(cb);
    BIO_free(kb);
    ssl_ctx_ = ctx;
  }

  conns_.Start();
}

HttpsServer::~HttpsServer() {
  Stop();
  // Freed only after Stop has joined every Serve thread that could use it; it stays null for a
  // plain server.
  if (ssl_ctx_ != nullptr) SSL_CTX_free(static_cast<SSL_CTX*>(ssl_ctx_));
}

std::string HttpsServer::BaseURL() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(conns_.port());
}

// Queued replies are used in order, one per request, before the handler is consulted.
void HttpsServer::Reply(HttpReply r) {
  std::lock_guard<std::mutex> lk(mu_);
  replies_.push_back(std::move(r));
}

void HttpsServer::SetHandler(std::function<HttpReply(const HttpRequest&)> h) {
  std::lock_guard<std::mutex> lk(mu_);
  handler_ = std::move(h);
}

std::vector<HttpRequest> HttpsServer::Requests() const {
  std::lock_guard<std::mutex> lk(mu_);
  return requests_;
}

size_t HttpsServer::RequestCount() const {
  std::lock_guard<std::mutex> lk(mu_);
  return requests_.size();
}

int HttpsServer::Connections() const { return conns_.Connections(); }

bool HttpsServer::WaitForRequests(size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lk(mu_);
  // Stop's notify does not end this wait early; only enough requests or the timeout do, and the
  // timeout gives false.
  return cv_.wait_for(lk, timeout, [&] { return requests_.size() >= n; });
}

void HttpsServer::Stop() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (stopping_) return;
    stopping_ = true;
  }
  // Waking cv_ releases the Serve threads held by never_answer or delay, so conns_.Stop can join
  // them.
  cv_.notify_all();
  conns_.Stop();
}

HttpReply HttpsServer::NextReply(const HttpRequest& req) {
  // The handler is copied under the lock and called without it, so a handler may call Reply or
  // Requests itself.
  std::function<HttpReply(const HttpRequest&)> h;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (!replies_.empty()) {
      HttpReply r = std::move(replies_.front());
      replies_.pop_front();
      return r;
    }
    h = handler_;
  }
  if (h) return h(req);
  HttpReply r;
  r.headers = {{"Content-Type", "application/json"}};
  r.body = "{}";
  return r;
}

void HttpsServer::Serve(int fd, int number) {
  Stream s;
  s.fd = fd;
  bool ready = true;
  if (tls_) {
    s.ssl = SSL_new(static_cast<SSL_CTX*>(ssl_ctx_));
    SSL_set_fd(s.ssl, fd);
    // A failed handshake skips the request loop.
    ready = SSL_accept(s.ssl) == 1;
  }
  while (ready) {
    HttpRequest req;
    req.connection = number;
    // A failed read or a closed connection ends this connection; every request read on one
    // connection carries the same number.
    if (!ReadRequest(s, &req)) break;
    {
      std::lock_guard<std::mutex> lk(mu_);
      // Recorded and announced before the reply is chosen, so WaitForRequests sees a request as
      // soon as it is read.
      requests_.push_back(req);
    }
    cv_.notify_all();
    HttpReply r = NextReply(req);
    std::unique_lock<std::mutex> lk(mu_);
    if (r.never_answer) {
      // The connection stays open and silent until Stop.
      cv_.wait(lk, [&] { return stopping_; });
      break;
    }
    // The reply waits out its delay unless Stop comes first, in which case nothing is sent.
    if (r.delay.count() > 0 && cv_.wait_for(lk, r.delay, [&] { return stopping_; })) break;
    lk.unlock();
    if (!s.WriteAll(ReplyBytes(r)) || r.close_after) break;
  }
  if (s.ssl != nullptr) SSL_free(s.ssl);
  // Empties this thread's OpenSSL error queue, so errors from a failed read do not linger.
  ERR_clear_error();
}

}  // namespace qx::testsupport
