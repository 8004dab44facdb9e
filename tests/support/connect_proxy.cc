/*
 * Serves the test proxy. A ConnectionServer runs Serve on its own thread for each accepted socket.
 * Serve reads the request head, records each CONNECT under mu_, and picks an answer from the
 * required authorisation and the target. When the answer is 200, it relays bytes between the
 * client and a loopback upstream. Requests, Tunnels and RequireAuthorization share mu_ with those
 * threads.
 */
#include "tests/support/connect_proxy.h"
#include "tests/support/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

namespace qx::testsupport {

namespace {

// Loops because send may write fewer bytes than asked; MSG_NOSIGNAL keeps a closed peer from
// raising SIGPIPE, and any error or zero-byte write returns false.
bool SendAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Copies both ways until one side closes.
void Relay(int a, int b) {
  char buf[16384];
  pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
  for (;;) {
    // Blocks with no timeout; the relay ends only when a socket closes or fails, which Stop brings
    // about by shutting both tracked sockets down.
    if (::poll(fds, 2, -1) < 0) return;
    for (int i = 0; i < 2; ++i) {
      if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      // Hang-ups and errors also lead to a recv, which then returns 0 or less and ends the relay,
      // so poll cannot spin on a dead socket.
      ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
      if (n <= 0 || !SendAll(fds[1 - i].fd, buf, static_cast<size_t>(n))) return;
    }
  }
}

}  // namespace

// The handler ignores the connection number; accepting starts only after SIGPIPE is ignored
// process-wide, so a write to a closed peer cannot kill the test.
ConnectProxy::ConnectProxy() : conns_("test proxy", 16, [this](int fd, int) { Serve(fd); }) {
  ::signal(SIGPIPE, SIG_IGN);
  conns_.Start();
}

ConnectProxy::~ConnectProxy() { Stop(); }

std::string ConnectProxy::URL(const std::string& userinfo) const {
  return "http://" + userinfo + "127.0.0.1:" + std::to_string(conns_.port());
}

void ConnectProxy::RequireAuthorization(std::string value) {
  std::lock_guard<std::mutex> lk(mu_);
  required_auth_ = std::move(value);
}

std::vector<ConnectRecord> ConnectProxy::Requests() const {
  std::lock_guard<std::mutex> lk(mu_);
  return requests_;
}

int ConnectProxy::Tunnels() const {
  std::lock_guard<std::mutex> lk(mu_);
  return tunnels_;
}

int ConnectProxy::Connections() const { return conns_.Connections(); }

void ConnectProxy::Stop() { conns_.Stop(); }

void ConnectProxy::Serve(int fd) {
  // The request head, byte by byte so nothing of the tunnelled stream is read.
  std::string head;
  char c;
  while (head.size() < 65536 && head.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) head += c;
  int upstream = -1;
  std::string answer;
  if (head.rfind("CONNECT ", 0) == 0 && head.find("\r\n\r\n") != std::string::npos) {
    ConnectRecord rec;
    rec.target = head.substr(8, head.find(' ', 8) - 8);
    // Each step takes the text between one CRLF and the next; the empty line between the final two
    // CRLFs is read and matches nothing, and the loop ends once at reaches the last CRLF.
    for (size_t at = head.find("\r\n"); at != std::string::npos && at + 2 < head.size();) {
      size_t end = head.find("\r\n", at + 2);
      std::string line = head.substr(at + 2, end - at - 2);
      size_t colon = line.find(':');
      // The name is compared case-insensitively over colon characters, and colon == 19 (the length
      // of Proxy-Authorization) stops a shorter name that is a prefix, such as "Proxy", from
      // matching.
      if (colon != std::string::npos && strncasecmp(line.c_str(), "Proxy-Authorization", colon) == 0 && colon == 19) {
        rec.proxy_authorization = line.substr(line.find_first_not_of(' ', colon + 1));
      }
      at = end;
    }
    std::string required;
    {
      std::lock_guard<std::mutex> lk(mu_);
      requests_.push_back(rec);
      // The request is recorded even when it will be refused; the required value is copied so the
      // checks below run without the lock.
      required = required_auth_;
    }
    const size_t colon = rec.target.rfind(':');
    const std::string host = rec.target.substr(0, colon);
    // rfind takes the last colon, so the host is everything before it; with no colon, the host is
    // the whole target and the port is 0, which gives 403 once authorisation passes.
    const long port = colon == std::string::npos ? 0 : std::strtol(rec.target.c_str() + colon + 1, nullptr, 10);
    // Authorisation is checked first, so a wrong value gets 407 even for a forbidden host; an
    // empty required value accepts any request.
    if (!required.empty() && rec.proxy_authorization != required) {
      answer =
          "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"qx\"\r\n"
          "Content-Length: 0\r\n\r\n";
    } else if ((host != "127.0.0.1" && host != "localhost" && host != "api.qx.invalid") || port <= 0 || port > 65535) {
      answer = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n";
    } else if ((upstream = ConnectLoopback(static_cast<uint16_t>(port))) < 0) {
      answer = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";
    } else {
      answer = "HTTP/1.1 200 Connection established\r\n\r\n";
    }
  } else {
    answer = "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n";
  }
  // Relaying starts only once the 200 answer has been sent in full; Track lets Stop shut the
  // upstream socket down as well.
  if (SendAll(fd, answer.data(), answer.size()) && upstream >= 0) {
    {
      std::lock_guard<std::mutex> lk(mu_);
      ++tunnels_;
    }
    conns_.Track(upstream);
    Relay(fd, upstream);
  }
  // The upstream socket is closed on every path that opened it, including a failed send; the
  // client socket is closed by ConnectionServer after Serve returns.
  if (upstream >= 0) conns_.Close(upstream);
}

}  // namespace qx::testsupport
