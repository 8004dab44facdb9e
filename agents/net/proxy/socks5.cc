// The SOCKS5 client: RFC 1928 CONNECT with the username/password method of
// RFC 1929. The whole handshake runs against one deadline, and every failure
// closes the connection to the proxy.
#include <algorithm>
#include <array>
#include <vector>

#include "agents/net/proxy/proxy.h"
#include "core/netaddr/netaddr.h"
#include "core/sock/sock.h"

namespace qx::proxy {

namespace {

// Wire values for the version byte, the method codes, the CONNECT command and the address types.
constexpr uint8_t kVersion5 = 5;
constexpr uint8_t kAuthNone = 0;
constexpr uint8_t kAuthPassword = 2;
constexpr uint8_t kAuthNoAcceptable = 0xff;
constexpr uint8_t kConnect = 1;
constexpr uint8_t kIP4 = 1;
constexpr uint8_t kDomain = 3;
constexpr uint8_t kIP6 = 4;

// Reply texts by code; 0 is success.
constexpr std::array<const char*, 9> kReplyErrors = {
    "",
    "general failure",
    "connection forbidden",
    "network unreachable",
    "host unreachable",
    "connection refused",
    "TTL expired",
    "command not supported",
    "address type not supported",
};

// Reaches the proxy through forward_, then runs Handshake, which is Authenticate followed by
// Connect, on the connected descriptor under one deadline.
class Socks5 : public Dialer {
 public:
  // Credentials are moved out of auth; no auth leaves user_ empty, which Authenticate treats as
  // having nothing to offer.
  Socks5(std::string network, std::string addr, std::optional<Auth> auth, DialerPtr forward,
         std::chrono::milliseconds timeout)
      : network_(std::move(network)),
        addr_(std::move(addr)),
        forward_(std::move(forward)),
        timeout_(timeout) {
    if (auth) {
      user_ = std::move(auth->User);
      password_ = std::move(auth->Password);
    }
  }

  rt::Result<os::UniqueFd> Dial(const std::string& network, const std::string& address) override;

 private:
  // Checks the destination's port before any byte is written, then authenticates and sends the
  // request.
  rt::Error Handshake(int fd, const std::string& address, sock::Deadline deadline) const;
  // The greeting and, when the proxy chose it, the user name and password.
  rt::Error Authenticate(int fd, sock::Deadline deadline) const;
  // The CONNECT request for host:port and its reply, up to the tunnel's first byte.
  rt::Error Connect(int fd, const std::string& host, long port, sock::Deadline deadline) const;
  // Keeps cause as the wrapped error so callers can still test it (for example against
  // sock::ErrTimeout()); the text reads like "proxy: failed to read greeting from SOCKS5 proxy at
  // ADDR: EOF".
  rt::Error Fail(const rt::Error& cause, const char* what) const {
    return cause.WrapAs("proxy: " + std::string(what) + " SOCKS5 proxy at " + addr_ + ": " + cause.String());
  }
  // A new error with no cause, reading like "proxy: SOCKS5 proxy at ADDR requires authentication".
  rt::Error Error(const std::string& what) const {
    return rt::Error::New("proxy: SOCKS5 proxy at " + addr_ + " " + what);
  }

  std::string network_;
  // Named in every error text; user_ and password_ never are.
  std::string addr_;
  std::string user_;
  std::string password_;
  DialerPtr forward_;
  // The handshake budget, started only once forward_ has connected.
  std::chrono::milliseconds timeout_;
};

rt::Result<os::UniqueFd> Socks5::Dial(const std::string& network, const std::string& address) {
  // Checked before forward_ is called, so an unsupported network opens no connection.
  if (network != "tcp" && network != "tcp6" && network != "tcp4") {
    return rt::Error::New("proxy: no support for SOCKS5 proxy connections of type " + network);
  }
  // The proxy is dialed over network_, not the caller's network, so tcp4 and tcp6 callers still
  // reach it over the network given at construction.
  auto conn = forward_->Dial(network_, addr_);
  // A failure to reach the proxy is returned as it is, without wrapping.
  if (!conn) return conn.err();
  const sock::Deadline deadline = std::chrono::steady_clock::now() + timeout_;
  // Returning e drops conn, which closes the connection to the proxy.
  if (rt::Error e = Handshake(conn->get(), address, deadline)) return e;
  return conn;
}

rt::Error Socks5::Handshake(int fd, const std::string& address, sock::Deadline deadline) const {
  auto hp = netaddr::SplitHostPort(address);
  if (!hp) return hp.err();
  std::optional<long> port = netaddr::ParsePortNumber(hp->port);
  // "http" fails to parse; 0 and 65536 are out of range; all of these fail before the greeting.
  if (!port) return rt::Error::New("proxy: failed to parse port number: " + hp->port);
  if (*port < 1 || *port > 65535) return rt::Error::New("proxy: port number out of range: " + hp->port);

  if (rt::Error e = Authenticate(fd, deadline)) return e;
  return Connect(fd, hp->host, *port, deadline);
}

rt::Error Socks5::Authenticate(int fd, sock::Deadline deadline) const {
  // A length byte holds at most 255: longer credentials are never offered.
  const bool credentials_fit = user_.size() < 256 && password_.size() < 256;
  // An empty user name never offers the password method, even with a password; a user with an
  // empty password still does.
  const bool offer_password = !user_.empty() && credentials_fit;
  std::vector<uint8_t> buf = {kVersion5};
  if (offer_password) {
    // The greeting is version, method count, methods: 05 02 00 02 with a password, 05 01 00
    // without.
    buf.insert(buf.end(), {2, kAuthNone, kAuthPassword});
  } else {
    buf.insert(buf.end(), {1, kAuthNone});
  }
  if (rt::Error e = sock::WriteFull(fd, buf, deadline)) return Fail(e, "failed to write greeting to");

  std::array<uint8_t, 2> reply{};
  if (rt::Error e = sock::ReadFull(fd, reply, deadline)) return Fail(e, "failed to read greeting from");
  if (reply[0] != kVersion5) return Error("has unexpected version " + std::to_string(reply[0]));
  if (reply[1] == kAuthNoAcceptable) return Error("requires authentication");
  // Only a method we offered: anything else would be spoken blindly.
  if (reply[1] == kAuthPassword && !offer_password) {
    // Separates credentials too long to send from having none, for a clearer error.
    if (!user_.empty()) {
      return Error("requires username/password authentication, but the user name or password is longer than 255 bytes");
    }
    return Error("chose authentication method 2, which was not offered");
  }
  // Any other choice, such as method 1, was never offered.
  if (reply[1] != kAuthNone && reply[1] != kAuthPassword) {
    return Error("chose authentication method " + std::to_string(reply[1]) + ", which was not offered");
  }

  if (reply[1] == kAuthPassword) {
    // Sizes are at most 255 here because offer_password required it, so the casts keep the full
    // length; "u" and "p" give 01 01 'u' 01 'p'.
    buf = {1, static_cast<uint8_t>(user_.size())};
    buf.insert(buf.end(), user_.begin(), user_.end());
    buf.push_back(static_cast<uint8_t>(password_.size()));
    buf.insert(buf.end(), password_.begin(), password_.end());
    rt::Error e = sock::WriteFull(fd, buf, deadline);
    // The request held the password; leave no copy behind.
    std::fill(buf.begin(), buf.end(), 0);
    if (e) return Fail(e, "failed to write authentication request to");
    // The two-byte reply array is reused; only its status byte decides.
    if (rt::Error e2 = sock::ReadFull(fd, reply, deadline)) return Fail(e2, "failed to read authentication reply from");
    if (reply[1] != 0) return Error("rejected username/password");
  }

  return {};
}

rt::Error Socks5::Connect(int fd, const std::string& host, long port, sock::Deadline deadline) const {
  // Version, CONNECT, then a reserved zero byte.
  std::vector<uint8_t> buf = {kVersion5, kConnect, 0};
  if (std::optional<netaddr::IP> ip = netaddr::ParseIP(host)) {
    // Four address bytes mean IPv4, anything else IPv6; the tests expect a v4-mapped literal to go
    // out in the IPv4 form.
    buf.push_back(ip->bytes.size() == 4 ? kIP4 : kIP6);
    buf.insert(buf.end(), ip->bytes.begin(), ip->bytes.end());
  } else {
    // This comes after the greeting but before any request byte, so nothing more reaches the
    // proxy.
    if (host.size() > 255) return rt::Error::New("proxy: destination hostname too long: " + host);
    buf.push_back(kDomain);
    buf.push_back(static_cast<uint8_t>(host.size()));
    buf.insert(buf.end(), host.begin(), host.end());
  }
  // The port goes big-endian: 443 gives 0x01, 0xbb.
  buf.push_back(static_cast<uint8_t>(port >> 8));
  buf.push_back(static_cast<uint8_t>(port & 0xff));
  if (rt::Error e = sock::WriteFull(fd, buf, deadline)) return Fail(e, "failed to write connect request to");

  // Version, reply code, reserved byte, bound address type.
  std::array<uint8_t, 4> head{};
  if (rt::Error e = sock::ReadFull(fd, head, deadline)) return Fail(e, "failed to read connect reply from");
  if (head[0] != kVersion5) return Error("has unexpected version " + std::to_string(head[0]));
  if (head[1] != 0) {
    // Codes past the table, such as 9 or 255, get "unknown error".
    const char* text = head[1] < kReplyErrors.size() ? kReplyErrors[head[1]] : "unknown error";
    return Error(std::string("failed to connect: ") + text);
  }

  // Skip the bound address and port; the tunnel starts right after them.
  size_t bound = 0;
  switch (head[3]) {
    case kIP4:
      bound = 4;
      break;
    case kIP6:
      bound = 16;
      break;
    case kDomain: {
      std::array<uint8_t, 1> len{};
      if (rt::Error e = sock::ReadFull(fd, len, deadline)) return Fail(e, "failed to read domain length from");
      // A domain is one length byte followed by that many bytes.
      bound = len[0];
      break;
    }
    default:
      return rt::Error::New("proxy: got unknown address type " + std::to_string(head[3]) + " from SOCKS5 proxy at " +
                            addr_);
  }
  // Every byte of the reply must be consumed so the caller's first read is tunnel data; an IPv4
  // reply totals 4 + 4 + 2 = 10 bytes.
  std::vector<uint8_t> skip(bound);
  if (rt::Error e = sock::ReadFull(fd, skip, deadline)) return Fail(e, "failed to read address from");
  std::array<uint8_t, 2> bound_port{};
  if (rt::Error e = sock::ReadFull(fd, bound_port, deadline)) return Fail(e, "failed to read port from");
  return {};
}

}  // namespace

// Only builds the dialer; no connection is made until Dial.
DialerPtr NewSocks5(std::string network, std::string addr, std::optional<Auth> auth, DialerPtr forward,
                    std::chrono::milliseconds handshake_timeout) {
  return std::make_shared<Socks5>(std::move(network), std::move(addr), std::move(auth), std::move(forward),
                                  handshake_timeout);
}

}  // namespace qx::proxy
