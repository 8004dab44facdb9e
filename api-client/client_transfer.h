// One exchange over libcurl for the API client: the curl handles kept for
// reuse with their connections, and the options, callbacks and time limits
// of one request on a handle. Internal to the client.
#pragma once

#include <curl/curl.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api-client/client_request.h"
#include "api-client/dial_bridge.h"
#include "api-client/transport.h"
#include "core/runtime/error.h"

namespace qx::api_client::internal {

using Clock = std::chrono::steady_clock;

// A curl handle with the connections it keeps open, and the relays of those
// that a dial function made: the handle owns them, so closing it ends them.
struct Handle {
  CURL* curl = nullptr;
  bool dialed = false;  // its connections were made by a dial function
  std::vector<std::unique_ptr<BridgeRelay>> relays;

  // Drops the relays whose connections are gone.
  void Prune();
  // Closes the connections, then ends their relays and waits for them.
  void Close();
};

// Idle handles keep their connections open for the next request.
class HandlePool {
 public:
  static constexpr size_t kMaxIdle = 4;
  HandlePool() = default;
  HandlePool(const HandlePool&) = delete;
  HandlePool& operator=(const HandlePool&) = delete;
  ~HandlePool();

  // An idle handle whose connections came the same way, or a new one (whose
  // curl is null when libcurl cannot make one).
  Handle Take(bool dialed);
  // Keeps the handle for reuse, or closes it when enough are idle.
  void Give(Handle h);

 private:
  std::mutex mu_;
  std::vector<Handle> idle_;
};

// Why a transfer was ended by one of the limits libcurl has no option for.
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

  void Opened(int fd);
  // Whether one of this transfer's sockets is connected. curl may close a
  // socket meanwhile and the number be reused: the inode tells.
  bool AnyConnected() const;
};

// One request on a handle taken from the pool. The constructor sets every
// option but the method, the body and the headers; Perform runs the
// transfer and takes back from the handle everything of this request but
// its connections (whose relays the handle keeps). The exchange, the
// transport, the target and the body must outlive Perform.
class Exchange {
 public:
  Exchange(Handle& h, const Transport& tr, const Target& target, const Route& route);
  ~Exchange();
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  void SetMethodAndBody(const std::string& method, const std::optional<std::string>& payload);
  void SetHeaders(const std::map<std::string, std::string>& headers, bool gzipped);
  CURLcode Perform();

  Transfer& transfer() { return t_; }
  const Transfer& transfer() const { return t_; }
  // After Perform: the tunnel's TCP connection was up but the proxy never
  // answered CONNECT.
  bool ProxySilent() const { return proxy_silent_; }
  // libcurl's text for a failed transfer: its error buffer, or the code's text.
  std::string CurlError(CURLcode rc) const;

 private:
  void SetBasics(const Transport& tr, const Target& target);
  void SetRoots(const Transport& tr);
  void SetProxy(const Route& route);
  void SetConnections(const Transport& tr, const Target& target, const Route& route);
  void FreeLists();

  Handle& h_;
  CURL* c_;
  Transfer t_;
  char errbuf_[CURL_ERROR_SIZE] = {0};
  std::string proxy_url_;
  curl_slist* resolve_ = nullptr;
  curl_slist* headers_ = nullptr;
  bool proxy_silent_ = false;
};

}  // namespace qx::api_client::internal
