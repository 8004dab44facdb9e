// The DEBUG line of every event shows its query text: passwords of
// credential statements never reach it.
#include <gtest/gtest.h>

#include <string>

#include "agents/proto/cassa/test_util.h"
#include "tests/support/cql_frames.h"

namespace qx::cassa {
namespace {

namespace cql = testsupport::cql;
using cql::Opcode;
using testutil::Conn;
using testutil::LogRecorder;

// Each case sends one credential statement and its response, then checks the DEBUG line.
TEST(QueryEventDebugLine, CredentialStatementsAreMasked) {
  struct Case {
    const char* text;
    const char* secret;
    const char* shown;  // what the line shows instead
  };
  const Case cases[] = {
      {"CREATE ROLE app WITH PASSWORD = 'hunter2' AND LOGIN = true", "hunter2", "PASSWORD = '*****' AND LOGIN"},
      {"alter user bob with password 'it''s-me'", "it''s-me", "with password '*****'"},
      {"CREATE USER carol WITH PASSWORD $$dollar-quoted$$ SUPERUSER", "dollar-quoted", "$$*****$$ SUPERUSER"},
  };
  Settings s;
  // Full-text capture is on, so the query text reaches the event and its DEBUG line.
  s.CaptureQueryFulltext = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // A fresh recorder per case means Has and Count see only this case's lines.
    LogRecorder logs(log::DEBUG);
    Conn conn(s);
    conn.Request(cql::Request(Opcode::QUERY, 3, cql::QueryBody(c.text)));
    conn.Response(cql::Response(Opcode::RESULT, 3, cql::VoidBody()));
    auto events = conn.Drain();
    ASSERT_EQ(events.size(), 1u);
    // Masking applies only to the log line; the event's Text() stays unmasked.
    EXPECT_EQ(events[0]->Text(), c.text) << "the event keeps the text; its consumers mask what they send";
    EXPECT_EQ(logs.Count("new evt: cassa.QueryEvent{"), 1);
    EXPECT_TRUE(logs.Has(c.shown));
    EXPECT_FALSE(logs.Has(c.secret));
  }
  // Other texts are shown as they are.
  LogRecorder logs(log::DEBUG);
  Conn conn(s);
  // The word password in an ordinary SELECT must not trigger masking.
  conn.Request(cql::Request(Opcode::QUERY, 4, cql::QueryBody("select password from ks.users where id = 'x'")));
  conn.Response(cql::Response(Opcode::RESULT, 4, cql::VoidBody()));
  // The expected text is the query exactly as sent, quoted the way GoString prints it.
  EXPECT_TRUE(logs.Has("text:\"select password from ks.users where id = 'x'\""));
}

}  // namespace
}  // namespace qx::cassa
