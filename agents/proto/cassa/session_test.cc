// The line an AUTHENTICATE writes at INFO for a new authenticator class: the
// body after the class is the sender's to fill (up to 4 MiB), so the line
// shows only its first bytes and its length.
#include <gtest/gtest.h>

#include <string>

#include "agents/proto/cassa/testing/cql_test_util.h"
#include "tests/support/cql_frames.h"

namespace qx::cassa {
namespace {

namespace cql = testsupport::cql;
using cql::Bytes;
using cql::Opcode;
using testutil::Conn;
using testutil::LogRecorder;

TEST(Session, AuthenticatorLineShowsAShortPrefixOfTheRestAndItsLength) {
  struct Case {
    const char* cls;
    size_t extra;      // bytes after the class
    const char* want;  // what follows "extra "
  };
  const Case cases[] = {
      {"com.example.auth.NoExtra", 0, "[] (0 bytes)"},
      {"com.example.auth.ShortExtra", 3, "[0 1 2] (3 bytes)"},
      {"com.example.auth.SixteenExtra", 16, "[0 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15] (16 bytes)"},
      {"com.example.auth.SeventeenExtra", 17, "[0 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 ...] (17 bytes)"},
      {"com.example.auth.HugeExtra", (4u << 20) - 64, "[0 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 ...] (4194240 bytes)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cls);
    Bytes body = cql::AuthenticateBody(c.cls);
    for (size_t i = 0; i < c.extra; ++i) body.push_back(static_cast<uint8_t>(i));
    LogRecorder logs(log::INFO);
    Conn conn;
    conn.Request(cql::Request(Opcode::STARTUP, 0, cql::StartupBody({{"CQL_VERSION", "3.0.0"}})));
    conn.Response(cql::Response(Opcode::AUTHENTICATE, 0, body));
    const auto lines = logs.Lines();
    ASSERT_EQ(lines.size(), 1u);
    const std::string want =
        std::string("!!!!! procAuthenticate stream=0 class=[") + c.cls + "] extra " + c.want + "\n";
    EXPECT_TRUE(logs.HasLine("INFO", want)) << lines[0];
    EXPECT_LT(lines[0].size(), 250u);
  }
}

// Texts from traffic reach the log escaped as the CSV query log escapes
// them, and cut: a forged line break cannot start a line of its own (a
// "[FATAL]" that the agent never wrote), an ESC cannot reach a terminal, and
// a class name of 65 KB makes a short line. The AUTHENTICATE class comes from
// the server's direction, so anyone who can spoof the server's address
// writes it, at INFO.
TEST(Session, TextsFromTrafficAreEscapedAndCutInTheLog) {
  const std::string forged = "x\n2026/01/01 00:00:00 [FATAL] pid[1] forged\x1b[2J\r";
  const std::string escaped = "x\\n2026/01/01 00:00:00 [FATAL] pid[1] forged\\x1b[2J\\r";
  LogRecorder logs(log::DEBUG);
  Conn conn;
  conn.Request(cql::Request(Opcode::STARTUP, 0, cql::StartupBody({{"CQL_VERSION", "3.0.0"}, {"DRIVER_NAME", forged}})));
  conn.Response(cql::Response(Opcode::AUTHENTICATE, 0, cql::AuthenticateBody("com.example." + forged)));
  conn.Request(cql::Request(Opcode::AUTH_RESPONSE, 1, cql::AuthResponseBody(cql::PlainToken("u" + forged, "pw"))));
  conn.Response(cql::Response(Opcode::AUTH_SUCCESS, 1, cql::Writer().BytesValue(std::nullopt).take()));
  conn.Request(cql::Request(Opcode::QUERY, 2, cql::QueryBody("use ks")));
  conn.Response(cql::Response(Opcode::RESULT, 2, cql::SetKeyspaceBody("ks" + forged)));
  const std::string longClass = "com.example." + std::string(65000, 'A') + "\x1b";
  conn.Request(cql::Request(Opcode::STARTUP, 3, cql::StartupBody({{"CQL_VERSION", "3.0.0"}})));
  conn.Response(cql::Response(Opcode::AUTHENTICATE, 3, cql::AuthenticateBody(longClass)));
  conn.Flush();

  const std::vector<std::string> lines = logs.Lines();
  for (const std::string& l : lines) {
    SCOPED_TRACE(l.substr(0, 120));
    EXPECT_EQ(l.find('\n'), l.size() - 1) << "one line";
    EXPECT_EQ(l.find('\x1b'), std::string::npos);
    EXPECT_EQ(l.find('\r'), std::string::npos);
    EXPECT_LT(l.size(), 4096u);
  }
  // Driver, class, user (twice), keyspace, and the event of the USE with its user and keyspace.
  EXPECT_EQ(logs.Count("[FATAL]"), 6);
  EXPECT_TRUE(logs.Has("DRIVER_NAME:" + escaped));
  EXPECT_TRUE(logs.HasLine("INFO", "!!!!! procAuthenticate stream=0 class=[com.example." + escaped + "] extra [] (0 bytes)\n"));
  EXPECT_TRUE(logs.HasLine("DEBUG", "!!!!! procAuthResponse stream=1 user=[u" + escaped + "]\n"));
  EXPECT_TRUE(logs.HasLine("DEBUG", "!!!!! procAuthResponse OK user [u" + escaped + "]\n"));
  EXPECT_TRUE(logs.HasLine("DEBUG", "!!!!! USE keyspace ks" + escaped + "\n"));
  const std::string cutClass = "com.example." + std::string(gofmt::kLoggedTextMax - 12, 'A') + "...";
  EXPECT_TRUE(logs.HasLine("INFO", "!!!!! procAuthenticate stream=3 class=[" + cutClass + "] extra [] (0 bytes)\n"));
}

}  // namespace
}  // namespace qx::cassa
