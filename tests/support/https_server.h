// A local HTTPS (or plain HTTP) server for tests of everything that talks to
// the vendor API: it listens on 127.0.0.1 on a free port, presents a
// certificate for 127.0.0.1, localhost and api.qx.invalid issued by a root
// generated when the server is made, records every request it reads and
// answers with scripted replies.
//
// Contract:
// - Trust the server through CaFile() or CaPem() (a test-only CA setting);
//   nothing needs verification turned off. Each server has its own root, so
//   trusting one server's root and connecting to another must fail.
// - Replies are taken, in order, from those queued with Reply(); when none is
//   queued the handler (SetHandler) answers; without one, "200 OK" with the
//   body {}. Every reply says HTTP/1.1 and keeps the connection open unless
//   close_after is set.
// - Requests() returns copies of what was read, in arrival order;
//   WaitForRequests waits on a condition (no sleeping), for tests that
//   check what arrived while the client is still busy.
// - A reply may be delayed, sent chunked or gzip-compressed, or never sent
//   (the connection is then held open until Stop). Stop (also run by the
//   destructor) closes every connection and joins every thread.
// - The process ignores SIGPIPE once a server exists, so a client that
//   hangs up never kills the test.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/connection_server.h"
#include "tests/support/temp_dir.h"

namespace qx::testsupport {

using Headers = std::vector<std::pair<std::string, std::string>>;

// One request as the server read it.
struct HttpRequest {
  std::string method;
  std::string target;  // path and query, as sent
  Headers headers;     // in order, names as sent
  std::string body;    // as sent (still compressed when the client compressed it)
  int connection = 0;  // which accepted connection carried it, counted from 1

  // First value of the header (name without regard to case); empty when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  // Number of headers with this name.
  int HeaderCount(std::string_view name) const;
  // The target without its query.
  std::string Path() const;
  // The body gunzipped; an empty text when it is not valid gzip.
  std::string GunzippedBody() const;
};

// One scripted reply.
struct HttpReply {
  int status = 200;
  std::string reason = "OK";
  Headers headers;
  std::string body;
  bool gzip = false;                   // compress the body; Content-Encoding: gzip
  bool chunked = false;                // Transfer-Encoding: chunked instead of Content-Length
  std::chrono::milliseconds delay{0};  // wait this long before answering
  bool never_answer = false;           // hold the connection, answer nothing until Stop
  bool close_after = false;            // close the connection after the reply
};

// A root certificate and a server certificate for 127.0.0.1, localhost and
// api.qx.invalid (a name that never resolves, for tests of dial functions)
// issued by the root (EC P-256, valid from an hour ago for a day).
struct TestCertificates {
  std::string ca_pem;
  std::string cert_pem;
  std::string key_pem;
};
TestCertificates MakeTestCertificates();

class HttpsServer {
 public:
  // tls false: plain HTTP on the same terms.
  explicit HttpsServer(bool tls = true);
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  uint16_t Port() const { return conns_.port(); }
  // "https://127.0.0.1:<port>" (or http).
  std::string BaseURL() const;
  // The root in PEM form, as a file (removed with the server) and as text.
  const std::string& CaFile() const { return ca_file_; }
  const std::string& CaPem() const { return certs_.ca_pem; }

  void Reply(HttpReply r);
  void SetHandler(std::function<HttpReply(const HttpRequest&)> h);

  std::vector<HttpRequest> Requests() const;
  size_t RequestCount() const;
  // Connections accepted so far.
  int Connections() const;
  // Waits until at least n requests arrived; false after the timeout.
  bool WaitForRequests(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10));

  void Stop();

 private:
  class Conn;
  void Serve(int fd, int number);
  HttpReply NextReply(const HttpRequest& req);

  const bool tls_;
  TestCertificates certs_;
  std::string ca_file_;
  TempDir tmp_dir_;
  void* ssl_ctx_ = nullptr;  // SSL_CTX*

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::deque<HttpReply> replies_;
  std::function<HttpReply(const HttpRequest&)> handler_;
  std::vector<HttpRequest> requests_;
  ConnectionServer conns_;
};

// gzip (RFC 1952) of the text, and its inverse (empty on malformed input).
std::string GzipText(std::string_view s);
std::string GunzipText(std::string_view s);

}  // namespace qx::testsupport
