/*
 * Tests the SOCKS5 client against a ScriptedServer on loopback that plays the proxy. Each script
 * reads the client's bytes, writes canned replies, and then reads until the client closes, which
 * shows both what was sent and that the connection was closed. Dials reach the server through a
 * real TcpDialer. Checks on what a script recorded come after Join, because the script writes
 * those variables on the server's thread. The cases cover the exact wire bytes, when the password
 * method is offered, every error text, nothing sent after a failure, and the handshake deadline.
 */
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "agents/net/proxy/proxy.h"
#include "agents/net/proxy/testing/proxy_test_util.h"
#include "core/sock/sock.h"

namespace qx::proxy {
namespace {

using testutil::B;
using testutil::Bytes;
using testutil::Cat;
using testutil::ReadN;
using testutil::ReadToClose;
using testutil::ScriptedServer;
using testutil::WriteAll;

// Forwards through a fresh TcpDialer rather than Direct, so no test depends on the process-wide
// dialer.
DialerPtr Socks(const ScriptedServer& s, std::optional<Auth> auth,
                std::chrono::milliseconds timeout = kSocks5HandshakeTimeout) {
  return NewSocks5("tcp", s.addr(), std::move(auth), std::make_shared<TcpDialer>(), timeout);
}

// Reads n bytes of tunnel data from the client side and returns them as text.
std::string ReadAvailable(int fd, size_t n) { return std::string(reinterpret_cast<const char*>(ReadN(fd, n).data()), n); }

// A successful reply with an IPv4 bound address.
const Bytes kReplyOK = B({5, 0, 0, 1, 10, 0, 0, 1, 0x1f, 0x90});

// The byte counts follow the client: greeting 4 (05 02 00 02), auth 5 (01 01 'u' 01 'p'), request
// 19 = 3 header + 1 type + 1 length + 12 name + 2 port.
TEST(Socks5, UserPasswordConnectBytesAndTunnel) {
  Bytes greeting, auth, request;
  ScriptedServer server([&](int fd) {
    greeting = ReadN(fd, 4);
    WriteAll(fd, B({5, 2}));
    auth = ReadN(fd, 5);
    WriteAll(fd, B({1, 0}));
    request = ReadN(fd, 19);
    // The reply and the tunnel data arrive in one write, so the client must stop after exactly the
    // 10 reply bytes for "hello" to reach the caller.
    WriteAll(fd, Cat({kReplyOK, B("hello")}));
    ReadToClose(fd);
  });
  auto fd = Socks(server, Auth{"u", "p"})->Dial("tcp", "example.test:443");
  ASSERT_TRUE(fd.ok()) << fd.err().String();
  EXPECT_EQ(ReadAvailable(fd->get(), 5), "hello");
  // Closing the client lets the script's ReadToClose return, so Join can finish.
  fd->reset();
  server.Join();
  EXPECT_EQ(greeting, B({5, 2, 0, 2}));
  EXPECT_EQ(auth, B({1, 1, 'u', 1, 'p'}));
  // 443 goes out as 0x01 0xbb.
  EXPECT_EQ(request, Cat({B({5, 1, 0, 3, 12}), B("example.test"), B({0x01, 0xbb})}));
}

// The request names the destination by its address when it is one, and the
// tunnel starts right after a bound address of any type.
TEST(Socks5, DestinationAndBoundAddressForms) {
  struct Case {
    std::string address;
    Bytes request_tail;  // after 05 01 00
    Bytes reply;
  };
  // Every destination form appears, and every bound address form: IPv4, IPv6 (the second case) and
  // domain (the last).
  const Case cases[] = {
      {"10.1.2.3:80", B({1, 10, 1, 2, 3, 0, 80}), kReplyOK},
      {"[::ffff:10.1.2.3]:80", B({1, 10, 1, 2, 3, 0, 80}), B({5, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1})},
      {"[2001:db8::1]:443", B({4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0xbb}), kReplyOK},
      {"db.example:65535", Cat({B({3, 10}), B("db.example"), B({0xff, 0xff})}),
       Cat({B({5, 0, 0, 3, 10}), B("bound.name"), B({0, 1})})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    Bytes request;
    ScriptedServer server([&](int fd) {
      ReadN(fd, 3);
      WriteAll(fd, B({5, 0}));
      // The request is 3 header bytes plus the case's tail, so a wrong length shows up as a
      // mismatch.
      request = ReadN(fd, 3 + c.request_tail.size());
      WriteAll(fd, Cat({c.reply, B("tunnel")}));
      ReadToClose(fd);
    });
    auto fd = Socks(server, std::nullopt)->Dial("tcp", c.address);
    ASSERT_TRUE(fd.ok()) << fd.err().String();
    EXPECT_EQ(ReadAvailable(fd->get(), 6), "tunnel");
    fd->reset();
    server.Join();
    EXPECT_EQ(request, Cat({B({5, 1, 0}), c.request_tail}));
  }
}

// No credentials, an empty user name, or a user name or password too long for
// its length byte: only "no authentication" is offered.
TEST(Socks5, GreetingOffersPasswordOnlyWhenCredentialsFit) {
  struct Case {
    const char* name;
    std::optional<Auth> auth;
    Bytes greeting;
  };
  const std::string s255(255, 'a'), s256(256, 'a');
  // A user name with an empty password still offers the password method; an empty user name does
  // not, whatever the password.
  const Case cases[] = {
      {"none", std::nullopt, B({5, 1, 0})},
      {"empty user", Auth{"", "p"}, B({5, 1, 0})},
      {"user 256", Auth{s256, "p"}, B({5, 1, 0})},
      {"password 256", Auth{"u", s256}, B({5, 1, 0})},
      {"user without password", Auth{"u", ""}, B({5, 2, 0, 2})},
      {"both 255", Auth{s255, s255}, B({5, 2, 0, 2})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes greeting;
    ScriptedServer server([&](int fd) {
      greeting = ReadN(fd, c.greeting.size());
      // Refusing every method makes Dial fail right after the greeting, so the greeting is all
      // that gets compared.
      WriteAll(fd, B({5, 0xff}));
      ReadToClose(fd);
    });
    auto fd = Socks(server, c.auth)->Dial("tcp", "example.test:443");
    EXPECT_FALSE(fd.ok());
    server.Join();
    EXPECT_EQ(greeting, c.greeting);
  }
}

TEST(Socks5, LongestCredentialsAreSentWithTheirLengths) {
  const std::string user(255, 'u'), password(255, 'p');
  Bytes auth;
  ScriptedServer server([&](int fd) {
    ReadN(fd, 4);
    WriteAll(fd, B({5, 2}));
    // 3 + 255 + 255 = 513 bytes: version, two length bytes, and both strings.
    auth = ReadN(fd, 3 + 255 + 255);
    WriteAll(fd, B({1, 0}));
    ReadN(fd, 19);
    WriteAll(fd, kReplyOK);
    ReadToClose(fd);
  });
  auto fd = Socks(server, Auth{user, password})->Dial("tcp", "example.test:443");
  ASSERT_TRUE(fd.ok()) << fd.err().String();
  fd->reset();
  server.Join();
  EXPECT_EQ(auth, Cat({B({1, 255}), B(user), B({255}), B(password)}));
}

// Every failure of the handshake: its text, nothing sent after the failing
// step, the connection closed, and never the password in the text.
TEST(Socks5, HandshakeFailuresCloseAndNameTheProxy) {
  const std::string kSecret = "pa55-secret";
  struct Case {
    const char* name;
    std::optional<Auth> auth;
    // The script decides how the proxy reacts after the greeting; afterwards the server shuts down
    // writing and checks that the client sent nothing more.
    std::function<void(int fd)> script;  // runs after the greeting was read
    std::string want;                    // after "proxy: SOCKS5 proxy at ADDR " or the full text with "ADDR"
  };
  // Accepts "no authentication", takes the 19-byte request, and answers with the given connect
  // reply.
  auto then_request = [](Bytes reply) {
    return [reply](int fd) {
      WriteAll(fd, B({5, 0}));
      ReadN(fd, 19);
      WriteAll(fd, reply);
    };
  };
  const Case cases[] = {
      {"method refused", std::nullopt, [](int fd) { WriteAll(fd, B({5, 0xff})); },
       "proxy: SOCKS5 proxy at ADDR requires authentication"},
      {"greeting version 4", std::nullopt, [](int fd) { WriteAll(fd, B({4, 0})); },
       "proxy: SOCKS5 proxy at ADDR has unexpected version 4"},
      {"method not offered (GSSAPI)", std::nullopt, [](int fd) { WriteAll(fd, B({5, 1})); },
       "proxy: SOCKS5 proxy at ADDR chose authentication method 1, which was not offered"},
      {"password method not offered", std::nullopt, [](int fd) { WriteAll(fd, B({5, 2})); },
       "proxy: SOCKS5 proxy at ADDR chose authentication method 2, which was not offered"},
      {"password 256 bytes", Auth{"u", std::string(256, 'x')}, [](int fd) { WriteAll(fd, B({5, 2})); },
       "proxy: SOCKS5 proxy at ADDR requires username/password authentication, but the user name or password is "
       "longer than 255 bytes"},
      {"user 256 bytes", Auth{std::string(256, 'x'), kSecret}, [](int fd) { WriteAll(fd, B({5, 2})); },
       "proxy: SOCKS5 proxy at ADDR requires username/password authentication, but the user name or password is "
       "longer than 255 bytes"},
      {"credentials rejected", Auth{"u", kSecret},
       [&](int fd) {
         WriteAll(fd, B({5, 2}));
         // 3 + 1 + kSecret.size() is version, two length bytes, the one-byte user "u" and the
         // password.
         ReadN(fd, 3 + 1 + kSecret.size());
         WriteAll(fd, B({1, 1}));
       },
       "proxy: SOCKS5 proxy at ADDR rejected username/password"},
      {"closed before greeting reply", Auth{"u", kSecret}, [](int) {},
       "proxy: failed to read greeting from SOCKS5 proxy at ADDR: EOF"},
      {"half a greeting reply", std::nullopt, [](int fd) { WriteAll(fd, B({5})); },
       "proxy: failed to read greeting from SOCKS5 proxy at ADDR: unexpected EOF"},
      {"closed before auth reply", Auth{"u", kSecret},
       [&](int fd) {
         // Takes the credentials and closes without a status reply.
         WriteAll(fd, B({5, 2}));
         ReadN(fd, 3 + 1 + kSecret.size());
       },
       "proxy: failed to read authentication reply from SOCKS5 proxy at ADDR: EOF"},
      {"reply version 4", std::nullopt, then_request(B({4, 0, 0, 1, 0, 0, 0, 0, 0, 0})),
       "proxy: SOCKS5 proxy at ADDR has unexpected version 4"},
      {"unknown bound address type", std::nullopt, then_request(B({5, 0, 0, 7})),
       "proxy: got unknown address type 7 from SOCKS5 proxy at ADDR"},
      {"closed before reply", std::nullopt, then_request(B({})),
       "proxy: failed to read connect reply from SOCKS5 proxy at ADDR: EOF"},
      {"closed before domain length", std::nullopt, then_request(B({5, 0, 0, 3})),
       "proxy: failed to read domain length from SOCKS5 proxy at ADDR: EOF"},
      {"short bound address", std::nullopt, then_request(B({5, 0, 0, 1, 10, 0})),
       "proxy: failed to read address from SOCKS5 proxy at ADDR: unexpected EOF"},
      {"no bound port", std::nullopt, then_request(B({5, 0, 0, 1, 10, 0, 0, 1})),
       "proxy: failed to read port from SOCKS5 proxy at ADDR: EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes rest;
    ScriptedServer server([&](int fd) {
      // Follows the client's offer rule: a 4-byte greeting when the password method is offered, 3
      // otherwise.
      ReadN(fd, c.auth && !c.auth->User.empty() && c.auth->User.size() < 256 && c.auth->Password.size() < 256 ? 4 : 3);
      c.script(fd);
      // The proxy says no more: a client still reading sees the end.
      ::shutdown(fd, SHUT_WR);
      // Must come back empty: after a failure the client sends nothing and only closes.
      rest = ReadToClose(fd);
    });
    auto fd = Socks(server, c.auth)->Dial("tcp", "example.test:443");
    server.Join();
    ASSERT_FALSE(fd.ok());
    std::string want = c.want;
    // ADDR stands for the server's real address, which is known only at run time.
    want.replace(want.find("ADDR"), 4, server.addr());
    EXPECT_EQ(fd.err().String(), want);
    // The password must not appear in any error text, even when the proxy rejects it.
    EXPECT_EQ(fd.err().String().find(kSecret), std::string::npos);
    EXPECT_TRUE(rest.empty()) << "sent after the failure: " << rest.size() << " bytes";
  }
}

// 9 and 255 lie beyond the table and check its fallback.
TEST(Socks5, EachReplyCodeHasItsText) {
  const std::pair<int, const char*> codes[] = {
      {1, "general failure"},   {2, "connection forbidden"}, {3, "network unreachable"},
      {4, "host unreachable"},  {5, "connection refused"},   {6, "TTL expired"},
      {7, "command not supported"}, {8, "address type not supported"}, {9, "unknown error"},
      {255, "unknown error"},
  };
  for (const auto& [code, text] : codes) {
    SCOPED_TRACE(code);
    // The loop variable is copied into the capture because the lambda runs on the server thread.
    ScriptedServer server([&, code = code](int fd) {
      ReadN(fd, 3);
      WriteAll(fd, B({5, 0}));
      ReadN(fd, 19);
      WriteAll(fd, B({5, code, 0, 1, 0, 0, 0, 0, 0, 0}));
      ReadToClose(fd);
    });
    auto fd = Socks(server, std::nullopt)->Dial("tcp", "example.test:443");
    server.Join();
    ASSERT_FALSE(fd.ok());
    EXPECT_EQ(fd.err().String(), "proxy: SOCKS5 proxy at " + server.addr() + " failed to connect: " + text);
  }
}

// Destinations that cannot be asked for fail before the request is sent,
// and the connection to the proxy is closed.
TEST(Socks5, BadDestinationsFailBeforeTheRequest) {
  const std::string long_name(256, 'h');
  struct Case {
    std::string address;
    bool greets;  // whether the failure comes after the greeting
    std::string want;
  };
  // Only the over-long name fails after the greeting; bad or missing ports fail in Handshake
  // before anything is written.
  const Case cases[] = {
      {long_name + ":443", true, "proxy: destination hostname too long: " + long_name},
      {"example.test:http", false, "proxy: failed to parse port number: http"},
      {"example.test:0", false, "proxy: port number out of range: 0"},
      {"example.test:65536", false, "proxy: port number out of range: 65536"},
      {"example.test", false, "address example.test: missing port in address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    Bytes sent;
    ScriptedServer server([&](int fd) {
      if (c.greets) {
        ReadN(fd, 3);
        WriteAll(fd, B({5, 0}));
      }
      // Empty means no request bytes reached the proxy before it was closed.
      sent = ReadToClose(fd);
    });
    auto fd = Socks(server, std::nullopt)->Dial("tcp", c.address);
    server.Join();
    ASSERT_FALSE(fd.ok());
    EXPECT_EQ(fd.err().String(), c.want);
    EXPECT_TRUE(sent.empty()) << sent.size() << " bytes sent";
  }
  // A 255-byte name still fits its length byte.
  ScriptedServer server([&](int fd) {
    ReadN(fd, 3);
    WriteAll(fd, B({5, 0}));
    // 5 + 255 + 2 = 262: three header bytes, type, length byte, name, port; req[4] is the length
    // byte.
    Bytes req = ReadN(fd, 5 + 255 + 2);
    EXPECT_EQ(req[4], 255);
    WriteAll(fd, kReplyOK);
    ReadToClose(fd);
  });
  auto fd = Socks(server, std::nullopt)->Dial("tcp", std::string(255, 'h') + ":443");
  ASSERT_TRUE(fd.ok()) << fd.err().String();
  // The server's destructor joins the script thread.
  fd->reset();
}

TEST(Socks5, OnlyTcpNetworks) {
  auto forward = std::make_shared<testutil::RecordingDialer>("forward");
  DialerPtr d = NewSocks5("tcp", "proxy.test:1080", std::nullopt, forward);
  // Rejected before forward is used, as the empty calls list shows.
  auto r = d->Dial("udp", "example.test:53");
  EXPECT_EQ(r.err().String(), "proxy: no support for SOCKS5 proxy connections of type udp");
  EXPECT_TRUE(forward->calls.empty());
  // tcp4 and tcp6 reach the proxy over tcp; a failure to reach it is passed on as it is.
  for (const char* network : {"tcp", "tcp4", "tcp6"}) {
    r = d->Dial(network, "example.test:443");
    // The forward dialer's error comes back unchanged.
    EXPECT_EQ(r.err().String(), "forward proxy.test:1080");
  }
  // All three calls used "tcp", the network given to NewSocks5, whatever the caller asked for.
  EXPECT_EQ(forward->calls, (std::vector<std::string>{"tcp proxy.test:1080", "tcp proxy.test:1080", "tcp proxy.test:1080"}));
}

// A proxy that accepts and then says nothing costs the handshake deadline,
// not a hung caller; so does one that stops halfway through its reply.
TEST(Socks5, SilentProxyHitsTheDeadline) {
  // Silent after the client's greeting, or, halfway, silent after 2 of the 4 reply head bytes, so
  // the client blocks inside ReadFull.
  for (bool halfway : {false, true}) {
    SCOPED_TRACE(halfway);
    bool closed = false;
    ScriptedServer server([&](int fd) {
      ReadN(fd, 3);
      if (halfway) {
        WriteAll(fd, B({5, 0}));
        ReadN(fd, 19);
        WriteAll(fd, B({5, 0}));
      }
      ReadToClose(fd);
      closed = true;
    });
    // A 50 ms handshake budget keeps the test short; the script's own wait bound is far longer.
    auto fd = Socks(server, std::nullopt, std::chrono::milliseconds(50))->Dial("tcp", "example.test:443");
    server.Join();
    ASSERT_FALSE(fd.ok());
    const char* step = halfway ? "connect reply" : "greeting";
    EXPECT_EQ(fd.err().String(),
              std::string("proxy: failed to read ") + step + " from SOCKS5 proxy at " + server.addr() + ": i/o timeout");
    // Fail keeps the timeout as the cause, so Is still matches it through the added text.
    EXPECT_TRUE(fd.err().Is(sock::ErrTimeout()));
    // The script's ReadToClose returned, so the client closed its side after the deadline.
    EXPECT_TRUE(closed);
  }
}

}  // namespace
}  // namespace qx::proxy
