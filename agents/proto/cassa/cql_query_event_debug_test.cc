// The DEBUG line of every event shows its query text: passwords of
// credential statements never reach it. Nor do they reach the digest (which
// leaves the process in the catalogue, the query log and the samples) or
// the query id, a hash of the digest.
#include <gtest/gtest.h>

#include <string>

#include "core/ident/ident.h"

#include "agents/proto/cassa/testing/cql_test_util.h"
#include "tests/support/cql_frames.h"

namespace qx::cassa {
namespace {

namespace cql = testsupport::cql;
using cql::Opcode;
using testutil::Conn;
using testutil::LogRecorder;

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
  s.CaptureQueryFulltext = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    LogRecorder logs(log::DEBUG);
    Conn conn(s);
    conn.Request(cql::Request(Opcode::QUERY, 3, cql::QueryBody(c.text)));
    conn.Response(cql::Response(Opcode::RESULT, 3, cql::VoidBody()));
    auto events = conn.Drain();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]->Text(), c.text) << "the event keeps the text; its consumers mask what they send";
    EXPECT_EQ(logs.Count("new evt: cassa.QueryEvent{"), 1);
    EXPECT_TRUE(logs.Has(c.shown));
    EXPECT_FALSE(logs.Has(c.secret));
  }
  // Other texts are shown as they are.
  LogRecorder logs(log::DEBUG);
  Conn conn(s);
  conn.Request(cql::Request(Opcode::QUERY, 4, cql::QueryBody("select password from ks.users where id = 'x'")));
  conn.Response(cql::Response(Opcode::RESULT, 4, cql::VoidBody()));
  EXPECT_TRUE(logs.Has("text:\"select password from ks.users where id = 'x'\""));
}

TEST(QueryEventDigest, DollarQuotedPasswordsAreMasked) {
  // '...' literals become ? in every digest; $$...$$ ones are kept and must
  // be masked in credential statements, by QUERY and by PREPARE alike.
  struct Case {
    const char* text;
    const char* other;  // the same statement with another password
    const char* digest;
  };
  const Case cases[] = {
      {"CREATE USER carol WITH PASSWORD $$dollar-quoted$$ SUPERUSER",
       "CREATE USER carol WITH PASSWORD $$another one$$ SUPERUSER",
       "create user carol with password $$*****$$ superuser"},
      {"ALTER ROLE app WITH LOGIN = true AND PASSWORD = $$hunter2$$",
       "ALTER ROLE app WITH LOGIN = true AND PASSWORD = $$x$$",
       "alter role app with login=? and password=$$*****$$"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    PreparedStmtRegistry reg;
    Conn conn({}, &reg);
    conn.Request(cql::Request(Opcode::QUERY, 1, cql::QueryBody(c.text)));
    conn.Response(cql::Response(Opcode::RESULT, 1, cql::VoidBody()));
    conn.Request(cql::Request(Opcode::QUERY, 2, cql::QueryBody(c.other)));
    conn.Response(cql::Response(Opcode::RESULT, 2, cql::VoidBody()));
    conn.Request(cql::Request(Opcode::PREPARE, 3, cql::PrepareBody(c.text)));
    conn.Response(cql::Response(Opcode::RESULT, 3, cql::PreparedBody({})));
    conn.Request(cql::Request(Opcode::EXECUTE, 4, cql::ExecuteBody(cql::Prepared{}.id)));
    conn.Response(cql::Response(Opcode::RESULT, 4, cql::VoidBody()));
    auto events = conn.Drain();
    ASSERT_EQ(events.size(), 4u);
    for (const auto& e : events) {
      EXPECT_EQ(e->Digest(), e->Action() == "execute" ? "" : c.digest);
      EXPECT_EQ(e->QueryID(), ident::IDFromString(c.digest)) << "the id is the masked digest's";
    }
  }
  // A $$ literal elsewhere stays in the digest.
  Conn conn;
  const char* text = "UPDATE ks.notes SET body = $$keep me$$ WHERE id = 1";
  conn.Request(cql::Request(Opcode::QUERY, 1, cql::QueryBody(text)));
  conn.Response(cql::Response(Opcode::RESULT, 1, cql::VoidBody()));
  auto events = conn.Drain();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_NE(events[0]->Digest().find("$$keep me$$"), std::string::npos) << events[0]->Digest();
}

}  // namespace
}  // namespace qx::cassa
