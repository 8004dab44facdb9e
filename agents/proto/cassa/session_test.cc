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

}  // namespace
}  // namespace qx::cassa
