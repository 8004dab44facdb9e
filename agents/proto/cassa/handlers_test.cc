// QUERY, PREPARE and EXECUTE, RESULT and ERROR, and the session handlers, driven
// through a connection handler with frames made by the test builder.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <thread>

#include "agents/proto/cassa/cql_connection_state.h"
#include "agents/proto/cassa/responses.h"
#include "agents/proto/cassa/testing/cql_test_util.h"
#include "agents/queryagent/sample_comments.h"
#include "core/digest/cassa/custom_digest.h"
#include "core/ident/ident.h"
#include "tests/support/cql_frames.h"

namespace qx::cassa {
namespace {

namespace cql = testsupport::cql;
using cql::Bytes;
using cql::Opcode;
using std::chrono::milliseconds;
using testutil::Conn;
using testutil::kT0;
using testutil::LogRecorder;

// Wrappers that put a body into a whole request or response frame with the given opcode and stream
// id, so each case below reads as opcode, stream and body.
Bytes Req(Opcode op, uint16_t stream, const Bytes& body) { return cql::Request(op, stream, body); }
Bytes Rsp(Opcode op, uint16_t stream, const Bytes& body) { return cql::Response(op, stream, body); }

// The digest an event is expected to carry: the text goes through the CQL custom digest with no
// flags set. The text is taken by value so that its bytes can be viewed as a mutable span.
std::string DigestOf(std::string text) {
  auto r = digest_cassa::CustomDigest(std::span<uint8_t>(reinterpret_cast<uint8_t*>(text.data()), text.size()), 0);
  return std::string(r.digest);
}

// Runs a body through a response handler with no connection at all. The frame is stamped kT0 on
// stream 3, and the Result cases check that the value carries this time. RESULT goes to procResult
// and every other opcode goes to procError.
rspValue Parse(const Bytes& body, Opcode op = Opcode::RESULT) {
  cassaFrame f;
  f.ts = kT0;
  f.stream = 3;
  f.body = body;
  f.opcode = static_cast<opcodeType>(op);
  return op == Opcode::RESULT ? procResult(f) : procError(f);
}

// ---- QUERY ---------------------------------------------------------------------------

// A request whose body cannot be read is not tracked, and a DEBUG line says why.
TEST(Requests, UnreadableBodiesAreDroppedWithAReason) {
  // A valid PREPARE body with one extra byte after it. The body is then longer than exactly one
  // query text, so the expected reason is invalid payload, not EOF.
  Bytes trailing = cql::PrepareBody("select c from t");
  trailing.push_back(1);
  struct Case {
    Opcode op;
    Bytes body;
    const char* line;
  };
  // How each body fails. {0,0,0,9,'x'} announces 9 bytes of text but holds 1, so it is EOF.
  // {0,0,0} cuts the length itself, also EOF. 0xFFFFFFFF and 0x80000000 are negative lengths, so
  // they are invalid payload. {0,0} holds a PREPARE length too short to read. {0,5,'a'} announces
  // a 5-byte prepared id with only one byte.
  const std::vector<Case> cases = {
      {Opcode::QUERY, Bytes{0, 0, 0, 9, 'x'}, "QUERY stream=4 not tracked: its query text cannot be read: EOF"},
      {Opcode::QUERY, Bytes{0, 0, 0}, "QUERY stream=4 not tracked: its query text cannot be read: EOF"},
      // A negative length is an invalid value, not a text cut short.
      {Opcode::QUERY, Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0, 1},
       "QUERY stream=4 not tracked: its query text cannot be read: invalid payload"},
      {Opcode::PREPARE, Bytes{0x80, 0, 0, 0},
       "PREPARE stream=4 not tracked: its body is not exactly one query text: invalid payload"},
      {Opcode::PREPARE, trailing,
       "PREPARE stream=4 not tracked: its body is not exactly one query text: invalid payload"},
      {Opcode::PREPARE, Bytes{0, 0}, "PREPARE stream=4 not tracked: its body is not exactly one query text: EOF"},
      {Opcode::EXECUTE, Bytes{0, 5, 'a'}, "EXECUTE stream=4 not tracked: its prepared id cannot be read: EOF"},
  };
  // Each case gets its own recorder and connection, so a line logged by an earlier case cannot
  // make a later one pass. A pending count of 0 shows that not even stream 4 was reserved.
  for (const auto& k : cases) {
    LogRecorder logs;
    Conn c;
    c.Request(Req(k.op, 4, k.body));
    EXPECT_EQ(c.state->pendingCount(), 0u) << k.line;
    EXPECT_TRUE(logs.Has(k.line)) << k.line;
  }
}

TEST(Query, ConsistencyMustBeValid) {
  // Only the consistency value changes. 0x000A is accepted; 0x000B makes the QUERY untracked and
  // logs the consistency error, so its RESULT finds no entry and gives no event.
  for (auto [consistency, tracked] : {std::pair{0x000A, true}, std::pair{0x000B, false}}) {
    LogRecorder logs;
    Conn c;
    c.Request(Req(Opcode::QUERY, 1, cql::QueryBody("select 1 from t", static_cast<uint16_t>(consistency))));
    c.Response(Rsp(Opcode::RESULT, 1, cql::VoidBody()));
    EXPECT_EQ(c.Drain().size(), tracked ? 1u : 0u) << consistency;
    EXPECT_EQ(logs.Has("consistency error invalid payload"), !tracked);
  }
  // A body without even the text is not tracked.
  Conn c;
  // The long string announces 9 bytes but holds 1, so the body fails before the consistency is
  // reached.
  c.Request(Req(Opcode::QUERY, 1, Bytes{0, 0, 0, 9, 'x'}));
  EXPECT_EQ(c.state->pendingCount(), 0u);
}

// The keyspace on each event, traced. USE ks1 answered by Set_keyspace sets the connection's db,
// and its event reports ks1. A Rows result naming ks2 gives its event ks2 and 4 rows but leaves
// the connection at ks1. A Void result has no keyspace, so its event falls back to ks1.
TEST(Query, KeyspaceFollowsSetKeyspaceAndRowsResults) {
  Conn c;
  c.Request(Req(Opcode::QUERY, 1, cql::QueryBody("USE ks1")));
  c.Response(Rsp(Opcode::RESULT, 1, cql::SetKeyspaceBody("ks1")));
  c.Request(Req(Opcode::QUERY, 2, cql::QueryBody("select a from t")));
  c.Response(Rsp(Opcode::RESULT, 2, cql::RowsBody(4, "ks2")));
  c.Request(Req(Opcode::QUERY, 3, cql::QueryBody("insert into t (a) values (1)")));
  c.Response(Rsp(Opcode::RESULT, 3, cql::VoidBody()));
  auto evs = c.Drain();
  ASSERT_EQ(evs.size(), 3u);
  EXPECT_EQ(evs[0]->Database(), "ks1");
  EXPECT_EQ(evs[1]->Database(), "ks2");
  EXPECT_EQ(evs[1]->AffectedRows(), 4u);
  EXPECT_EQ(evs[2]->Database(), "ks1");
  EXPECT_EQ(c.state->db, "ks1");
  // A Set_keyspace result with a trailing byte changes nothing.
  Bytes bad = cql::SetKeyspaceBody("ks9");
  // The Set_keyspace body must be read exactly; with a byte left over it is not applied.
  bad.push_back(0);
  c.Request(Req(Opcode::QUERY, 4, cql::QueryBody("USE ks9")));
  c.Response(Rsp(Opcode::RESULT, 4, bad));
  EXPECT_EQ(c.state->db, "ks1");
}

// Runs both capture settings. The digest and the query id made from it are the same either way.
// Only the kept text follows CaptureQueryFulltext, and TextIsEmpty tells the two apart.
TEST(Query, TextCaptureAndEmptyDigest) {
  for (bool capture : {false, true}) {
    Settings s;
    s.CaptureQueryFulltext = capture;
    Conn c(s);
    c.Request(Req(Opcode::QUERY, 1, cql::QueryBody("SELECT a FROM t WHERE b = 'secret'")));
    c.Request(Req(Opcode::QUERY, 2, cql::QueryBody("")));  // empty digest: no event
    // Flush ends the requests still waiting for a response. Stream 1 still gives its event; stream
    // 2 gives none, because its empty text has an empty digest.
    c.Flush();
    auto evs = c.Drain();
    ASSERT_EQ(evs.size(), 1u);
    EXPECT_EQ(evs[0]->Text(), capture ? "SELECT a FROM t WHERE b = 'secret'" : "");
    EXPECT_EQ(evs[0]->TextIsEmpty(), !capture);
    EXPECT_EQ(evs[0]->Digest(), DigestOf("SELECT a FROM t WHERE b = 'secret'"));
    EXPECT_EQ(evs[0]->QueryID(), ident::IDFromString(evs[0]->Digest()));
  }
}

// kCaptureComments in the base digest flags makes the comments available. The hook gets them and
// may rewrite the sample text; this one replaces the text with the comments. The app=web comment
// also becomes a single tag named app.
TEST(Query, CommentRuleAndDigestFlagsComeFromTheSettings) {
  Settings s;
  s.CaptureQueryFulltext = true;
  s.BaseDigestFlags = digest::kCaptureComments;
  std::optional<std::string> seen;
  s.ApplyCommentsToSample = [&seen](std::string& text, const std::optional<std::string>& comments) {
    seen = comments;
    text = comments.value_or("");
  };
  Conn c(s);
  c.Request(Req(Opcode::QUERY, 1, cql::QueryBody("/* app=web */ select a from t")));
  c.Flush();
  auto evs = c.Drain();
  ASSERT_EQ(evs.size(), 1u);
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(evs[0]->Text(), *seen);
  EXPECT_NE(seen->find("app=web"), std::string::npos);
  ASSERT_EQ(evs[0]->Tags().size(), 1u);
  EXPECT_EQ(evs[0]->Tags()[0].Name, "app");
}

// The hook is empty by default. Pointing it at the agent's ApplyCommentsToSample and setting the
// process-wide SampleOnlyComments keeps only the comment of a commented text, and an empty text
// for the PREPARE without one.
TEST(Query, ProcessWideCommentRuleAsProgramEntrySetsIt) {
  Settings s;
  s.CaptureQueryFulltext = true;
  s.BaseDigestFlags = digest::kCaptureComments;
  EXPECT_FALSE(s.ApplyCommentsToSample) << "by default texts stay as received";
  s.ApplyCommentsToSample = &queryagent::ApplyCommentsToSample;
  queryagent::SampleOnlyComments = true;  // query-comment-pattern "*"
  Conn c(s);
  c.Request(Req(Opcode::QUERY, 1, cql::QueryBody("/* app=web */ select a from t")));
  c.Request(Req(Opcode::PREPARE, 2, cql::PrepareBody("select b from t where k = ?")));  // no comment
  c.Flush();
  // The flag is process-wide and the events are made by now, so it is reset here to keep it from
  // leaking into other tests.
  queryagent::SampleOnlyComments = false;
  auto evs = c.Drain();
  ASSERT_EQ(evs.size(), 2u);
  EXPECT_EQ(evs[0]->Text(), "/*  app=web */");
  EXPECT_EQ(evs[1]->Text(), "");
}

// The first ERROR carries code 0x2200 and is answered 2 ms after the request, so its event shows
// the code in decimal (8704) and a 2 ms duration.
TEST(Query, ErrorResponses) {
  Conn c;
  c.Request(Req(Opcode::QUERY, 1, cql::QueryBody("select a from t")));
  c.Response(Rsp(Opcode::ERROR, 1, cql::ErrorBody(0x2200, "unconfigured table t")), kT0 + milliseconds(2));
  c.Request(Req(Opcode::QUERY, 2, cql::QueryBody("select b from t")));
  // Code -1 cannot be read, so the response has no value. The event still comes out, with no error
  // and the 1 µs duration that the golden test counts as an unanswered request.
  c.Response(Rsp(Opcode::ERROR, 2, cql::ErrorBody(-1, "?")));  // unreadable: no response data
  auto evs = c.Drain();
  ASSERT_EQ(evs.size(), 2u);
  EXPECT_EQ(evs[0]->Error(), "8704");
  EXPECT_EQ(evs[0]->Duration(), milliseconds(2));
  EXPECT_EQ(evs[1]->Error(), "");
  EXPECT_EQ(evs[1]->Duration(), std::chrono::microseconds(1));
}

// ---- RESULT and ERROR bodies ------------------------------------------------------------

TEST(Result, Kinds) {
  // none means the handler answers monostate, so the db and rows fields of that case are not
  // checked.
  struct Case {
    const char* name;
    Bytes body;
    bool none;
    std::string db;
    uint64_t rows;
  };
  // Builds a Rows body from the builder's defaults with 5 rows, after the edit has changed one
  // field, so each case differs from the default in one place.
  auto rows = [](auto edit) {
    cql::Rows r;
    r.rows = 5;
    edit(r);
    return cql::RowsBody(r);
  };
  // A type option of id 0x0030 alone, which the type-option parser rejects (see TypeOptionSizes).
  // mapTextListInt nests a list inside a map to show that nested options are walked.
  Bytes udt = cql::Writer().Short(0x0030).take();
  Bytes mapTextListInt = cql::MapOf(cql::TypeOption(0x000D), cql::ListOf(cql::TypeOption(0x0009)));
  // Kind 0 and kind 6 lie outside the five kinds, and two bytes cannot hold the int kind. Flags 0
  // drop the global spec, so db is empty. With 0x0005 the spec is kept but db is still empty.
  // Flags 8 and 0 columns give no value. An unsupported column type stops the parse after the
  // keyspace, so rows stay 0. A negative rows_count is kept as 0.
  std::vector<Case> cases = {
      {"void", cql::VoidBody(), false, "", 0},
      {"schema change", cql::SchemaChangeBody(), false, "", 0},
      {"kind 0", cql::Writer().Int(0).take(), true, "", 0},
      {"kind 6", cql::Writer().Int(6).take(), true, "", 0},
      {"no kind", Bytes{0, 0}, true, "", 0},
      {"rows with global spec", rows([](cql::Rows&) {}), false, "ks", 5},
      {"rows without global spec", rows([](cql::Rows& r) { r.flags = 0; }), false, "", 5},
      {"rows, global spec and no metadata", rows([](cql::Rows& r) { r.flags = 0x0005; }), false, "", 5},
      {"rows, more pages with null paging state",
       rows([](cql::Rows& r) { r.flags = 0x0003; r.pagingState = std::optional<std::string>(); }), false, "ks", 5},
      {"rows, more pages with paging state",
       rows([](cql::Rows& r) { r.flags = 0x0003; r.pagingState = std::optional<std::string>("abc"); }), false, "ks",
       5},
      {"rows, flags 8", rows([](cql::Rows& r) { r.flags = 8; }), true, "", 0},
      {"rows, 0 columns", rows([](cql::Rows& r) { r.columnsCount = 0; }), true, "", 0},
      {"rows, user-defined type stops the parse",
       rows([&](cql::Rows& r) { r.columns = {cql::Column{"u", udt}}; }), false, "ks", 0},
      {"rows, map<text, list<int>>", rows([&](cql::Rows& r) { r.columns = {cql::Column{"m", mapTextListInt}}; }),
       false, "ks", 5},
      {"rows, tuple and custom",
       rows([](cql::Rows& r) {
         // A tuple holding a set, and a custom type named by its class string, are both skipped
         // whole, so the rows count after them is still read as 5.
         r.columns = {cql::Column{"t", cql::TupleOf({cql::TypeOption(1), cql::SetOf(cql::TypeOption(0x14))})},
                      cql::Column{"c", cql::CustomType("org.example.T")}};
       }),
       false, "ks", 5},
      {"rows, negative rows_count", rows([](cql::Rows& r) { r.rows = -1; }), false, "ks", 0},
      {"set keyspace", cql::SetKeyspaceBody("ks1"), false, "ks1", 0},
      {"prepared", cql::PreparedBody({}), false, "ks", 0},
      {"prepared without global spec", cql::PreparedBody(cql::Prepared{.flags = 0}), false, "", 0},
      {"prepared with empty id", cql::PreparedBody(cql::Prepared{.id = ""}), true, "", 0},
      {"prepared, negative pk_count", cql::Writer().Int(4).ShortBytes("id").Int(1).Int(1).Int(-1).take(), true, "",
       0},
  };
  // For a none case only the variant's alternative is checked. Every other case must be a dtResult
  // carrying the frame's time.
  for (const auto& c : cases) {
    rspValue v = Parse(c.body);
    if (c.none) {
      EXPECT_TRUE(std::holds_alternative<std::monostate>(v)) << c.name;
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<dtResult>(v)) << c.name;
    const auto& r = std::get<dtResult>(v);
    EXPECT_EQ(r.db, c.db) << c.name;
    EXPECT_EQ(r.rowCount, c.rows) << c.name;
    EXPECT_EQ(r.ts, kT0) << c.name;
  }
}

TEST(Result, TypeOptionSizes) {
  // How far the cursor moved over b, and the error; the parser's skip
  // without an error value moves as far and fails alike.
  auto skip = [](const Bytes& b) {
    // Runs the error-returning reader and the boolean skipper on separate cursors over the same
    // bytes. They must agree: true exactly when there is no error, with the cursor at the same
    // place.
    Cursor c(b);
    rt::Error err = readRowValueTypeOption(c);
    Cursor fast(b);
    EXPECT_EQ(SkipRowValueTypeOption(fast), !err);
    EXPECT_EQ(fast.pos(), c.pos());
    return std::make_pair(c.pos(), err.String());
  };
  Bytes m = cql::MapOf(cql::TypeOption(0x000D), cql::ListOf(cql::TypeOption(0x0009)));
  // map<text, list<int>> is 8 bytes: the map id, the key id, the list id and the int id, 2 bytes
  // each.
  EXPECT_EQ(skip(m), std::make_pair(size_t{2u + 2u + (2u + 2u)}, std::string()));
  Bytes udt = cql::Writer().Short(0x0030).take();
  // A failed read leaves the cursor where it started, even after the id was read. The error shows
  // the id in hex without leading zeros.
  EXPECT_EQ(skip(udt), std::make_pair(size_t{0}, std::string("unsupported colType 30")));
  // These ids are each rejected the same way, with the id printed by %x.
  for (uint16_t id : {0x000A, 0x0015, 0x001F, 0x0032}) {
    EXPECT_EQ(skip(cql::TypeOption(id)), std::make_pair(size_t{0}, gofmt::Sprintf("unsupported colType %x", id)))
        << id;
  }
  // A list with no element type after its id runs out of bytes.
  EXPECT_EQ(skip(cql::ListOf({})), std::make_pair(size_t{0}, std::string("EOF")));
  Bytes tuple = cql::TupleOf({cql::TypeOption(0x0001), cql::CustomType("org.example.T")});
  // A tuple whose last element is a custom type is consumed to its last byte.
  EXPECT_EQ(skip(tuple), std::make_pair(tuple.size(), std::string()));
  Bytes cutCustom = cql::CustomType("org.example.T");
  // The custom type's class string is one byte short, so the read fails and the cursor goes back
  // to 0.
  cutCustom.pop_back();
  EXPECT_EQ(skip(cutCustom), std::make_pair(size_t{0}, std::string("EOF")));
  // Id 0x0031 needs more bytes after it; with none the read is EOF.
  EXPECT_EQ(skip(cql::Writer().Short(0x0031).take()), std::make_pair(size_t{0}, std::string("EOF")));
}

// Each level is the 2-byte id 0x0020, and a final 0x0009 closes the nesting. 2^20 levels make 2
// MiB, so both readers must walk the levels without a call per level.
TEST(Result, DeeplyNestedTypeOptionsDoNotExhaustTheStack) {
  // 2 MiB of nested list<list<...<int>>>: one million levels.
  const size_t depth = 1 << 20;
  Bytes b;
  b.reserve(depth * 2 + 2);
  for (size_t i = 0; i < depth; ++i) {
    b.push_back(0x00);
    b.push_back(0x20);
  }
  b.push_back(0x00);
  b.push_back(0x09);
  Cursor whole(b);
  EXPECT_FALSE(readRowValueTypeOption(whole));
  EXPECT_EQ(whole.pos(), b.size());
  Cursor wholeFast(b);
  EXPECT_TRUE(SkipRowValueTypeOption(wholeFast));
  EXPECT_EQ(wholeFast.pos(), b.size());
  // Dropping the final two bytes removes the innermost type. The reader must fail with EOF and
  // rewind a million levels to position 0.
  b.resize(b.size() - 2);  // the innermost type missing
  Cursor cut(b);
  EXPECT_EQ(readRowValueTypeOption(cut), rt::ErrEOF());
  EXPECT_EQ(cut.pos(), 0u);
  Cursor cutFast(b);
  EXPECT_FALSE(SkipRowValueTypeOption(cutFast));
  EXPECT_EQ(cutFast.pos(), 0u);
}

TEST(Error, Codes) {
  // 0x2200 is read as the code 8704. A negative code gives no value, and so does code 0x1000 when
  // the message string announces 9 bytes and none follow.
  rspValue e = Parse(cql::ErrorBody(0x2200, "x"), Opcode::ERROR);
  ASSERT_TRUE(std::holds_alternative<dtError>(e));
  EXPECT_EQ(std::get<dtError>(e).code, 8704u);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(Parse(cql::ErrorBody(-5, "x"), Opcode::ERROR)));
  EXPECT_TRUE(std::holds_alternative<std::monostate>(Parse(cql::Writer().Int(0x1000).Short(9).take(), Opcode::ERROR)));
}

// ---- PREPARE and EXECUTE ------------------------------------------------------------

TEST(Prepared, PrepareOnOneConnectionExecuteOnAnother) {
  // Both connections share one registry, so an id prepared on a answers the EXECUTEs on b, whose
  // own keyspace is different.
  PreparedStmtRegistry reg;
  Conn a({}, &reg), b({}, &reg);
  a.state->db = "ksA";
  b.state->db = "ksB";
  const std::string text = "INSERT INTO users (id, name) VALUES (?, ?)";
  a.Request(Req(Opcode::PREPARE, 1, cql::PrepareBody(text)));
  // ID-X is answered with keyspace ksP; ID-Y is answered with flags 0, so its result names no
  // keyspace.
  a.Response(Rsp(Opcode::RESULT, 1, cql::PreparedBody(cql::Prepared{.id = "ID-X", .keyspace = "ksP"})));
  a.Request(Req(Opcode::PREPARE, 2, cql::PrepareBody("select a from t where k = ?")));
  a.Response(Rsp(Opcode::RESULT, 2, cql::PreparedBody(cql::Prepared{.id = "ID-Y", .flags = 0})));
  auto prep = a.Drain();
  ASSERT_EQ(prep.size(), 2u);
  EXPECT_EQ(prep[0]->Action(), "prepare");
  // The PREPARE event reports its own connection's keyspace, not the one in the Prepared result.
  EXPECT_EQ(prep[0]->Database(), "ksA");
  EXPECT_EQ(prep[0]->Digest(), DigestOf(text));
  EXPECT_EQ(prep[0]->Verb(), "insert");

  b.Request(Req(Opcode::EXECUTE, 7, cql::ExecuteBody("ID-X")));
  b.Response(Rsp(Opcode::RESULT, 7, cql::VoidBody()), kT0 + milliseconds(3));
  b.Request(Req(Opcode::EXECUTE, 8, cql::ExecuteBody("ID-Y")));
  b.Response(Rsp(Opcode::RESULT, 8, cql::RowsBody(2, "ksR")));
  auto ex = b.Drain();
  ASSERT_EQ(ex.size(), 2u);
  EXPECT_EQ(ex[0]->Action(), "execute");
  // The EXECUTE event takes its query id and verb from the registered statement and has no digest,
  // text or tags of its own. Its duration is the 3 ms between request and response on b.
  EXPECT_EQ(ex[0]->QueryID(), prep[0]->QueryID());
  EXPECT_EQ(ex[0]->Verb(), "insert");
  EXPECT_EQ(ex[0]->Database(), "ksP");  // the Prepared result's keyspace
  EXPECT_EQ(ex[0]->Duration(), milliseconds(3));
  EXPECT_TRUE(ex[0]->Digest().empty());
  EXPECT_TRUE(ex[0]->Text().empty());
  EXPECT_TRUE(ex[0]->Tags().empty());
  EXPECT_FALSE(ex[0]->DigestIsTruncated());
  EXPECT_EQ(ex[1]->QueryID(), prep[1]->QueryID());
  // ID-Y was registered with a's keyspace at registration time, so b's ksB and the Rows result's
  // ksR are not used.
  EXPECT_EQ(ex[1]->Database(), "ksA");  // A's keyspace when the result named none
  EXPECT_EQ(ex[1]->AffectedRows(), 2u);  // a Rows keyspace is not used for EXECUTE
}

// The registry stays empty throughout: an unknown id, a failed PREPARE, an empty id, an untracked
// PREPARE and an unanswered PREPARE each add nothing to it.
TEST(Prepared, UnknownIdAndFailedPrepares) {
  PreparedStmtRegistry reg;
  Conn c({}, &reg);
  // An id never prepared: no event, answered or flushed.
  c.Request(Req(Opcode::EXECUTE, 1, cql::ExecuteBody("nope")));
  c.Response(Rsp(Opcode::RESULT, 1, cql::VoidBody()));
  c.Request(Req(Opcode::EXECUTE, 2, cql::ExecuteBody("nope")));
  c.Flush();
  EXPECT_TRUE(c.Drain().empty());
  // PREPARE answered with an ERROR: an event with its code, nothing registered.
  c.Request(Req(Opcode::PREPARE, 3, cql::PrepareBody("select a from t")));
  c.Response(Rsp(Opcode::ERROR, 3, cql::ErrorBody(0x2000, "syntax")));
  // PREPARE answered with a Prepared result whose id is empty: registers nothing.
  c.Request(Req(Opcode::PREPARE, 4, cql::PrepareBody("select b from t")));
  c.Response(Rsp(Opcode::RESULT, 4, cql::PreparedBody(cql::Prepared{.id = ""})));
  // A PREPARE with a byte after its text is not tracked.
  Bytes trailing = cql::PrepareBody("select c from t");
  trailing.push_back(1);
  c.Request(Req(Opcode::PREPARE, 5, trailing));
  auto evs = c.Drain();
  ASSERT_EQ(evs.size(), 2u);
  EXPECT_EQ(evs[0]->Action(), "prepare");
  // 0x2000 shows in decimal as 8192. The second event belongs to the PREPARE with the empty id,
  // which still reports, without an error.
  EXPECT_EQ(evs[0]->Error(), "8192");
  EXPECT_EQ(evs[1]->Error(), "");
  EXPECT_EQ(reg.Size(), 0u);
  EXPECT_EQ(c.state->pendingCount(), 0u);
  // A PREPARE that is never answered registers nothing either.
  c.Request(Req(Opcode::PREPARE, 6, cql::PrepareBody("select d from t")));
  c.Flush();
  EXPECT_EQ(c.Drain().size(), 1u);
  EXPECT_EQ(reg.Size(), 0u);
}

// Drivers set the custom payload flag for execution profiles, proxies and
// tracing tools: the requests still make their events.
TEST(CustomPayload, QueryAndExecuteWithAPayloadMakeTheirEvents) {
  // A string map of two entries: a short count, then a string key and a bytes value for each. It
  // is put in front of every request body, and the custom payload flag is set.
  const Bytes payload =
      cql::Writer().Short(2).String("profile").BytesValue("olap").String("client").BytesValue("x1").take();
  for (bool lz4 : {false, true}) {
    SCOPED_TRACE(lz4 ? "LZ4" : "uncompressed");
    PreparedStmtRegistry reg;
    Conn c({}, &reg);
    // In the LZ4 run the payload and the body are compressed together, and both flags are set.
    // Responses carry no payload, only the compression flag.
    auto req = [&](Opcode op, uint16_t stream, const Bytes& body) {
      const Bytes withPayload = cql::Concat({payload, body});
      const uint8_t flags = static_cast<uint8_t>(kFlagCustomPayload | (lz4 ? kFlagCompressed : 0));
      return cql::Request(op, stream, lz4 ? cql::Lz4Body(withPayload) : withPayload, flags);
    };
    auto rsp = [&](Opcode op, uint16_t stream, const Bytes& body) {
      return cql::Response(op, stream, lz4 ? cql::Lz4Body(body) : body, lz4 ? kFlagCompressed : 0);
    };
    c.Request(req(Opcode::PREPARE, 1, cql::PrepareBody("select a from t where k = ?")));
    c.Response(rsp(Opcode::RESULT, 1, cql::PreparedBody(cql::Prepared{.id = "ID-P"})));
    c.Request(req(Opcode::QUERY, 2, cql::QueryBody("select b from t where k = 1")));
    c.Response(rsp(Opcode::RESULT, 2, cql::RowsBody(4)), kT0 + milliseconds(2));
    c.Request(req(Opcode::EXECUTE, 3, cql::ExecuteBody("ID-P")));
    c.Response(rsp(Opcode::RESULT, 3, cql::RowsBody(6)), kT0 + milliseconds(5));
    auto evs = c.Drain();
    ASSERT_EQ(evs.size(), 3u);
    EXPECT_EQ(evs[0]->Action(), "prepare");
    EXPECT_EQ(evs[1]->Action(), "query");
    // The digest replaces the literal 1 with ? and drops the spaces around =.
    EXPECT_EQ(evs[1]->Digest(), "select b from t where k=?");
    EXPECT_EQ(evs[1]->AffectedRows(), 4u);
    EXPECT_EQ(evs[1]->Duration(), milliseconds(2));
    EXPECT_EQ(evs[2]->Action(), "execute");
    EXPECT_EQ(evs[2]->QueryID(), evs[0]->QueryID());
    EXPECT_EQ(evs[2]->AffectedRows(), 6u);
    EXPECT_EQ(evs[2]->Duration(), milliseconds(5));
    // All three requests were answered, so no entry is left.
    EXPECT_EQ(c.state->pendingCount(), 0u);
  }
}

// A task keeps copies of the statements its connections executed last; a
// statement prepared again under the same id, or evicted, is seen at once.
TEST(Prepared, ExecutesSeeARepreparedOrEvictedStatementAtOnce) {
  // A registry of capacity 8. prepare answers with the PREPARE event's query id; execute answers
  // with 0 when no event came out.
  PreparedStmtRegistry reg(8);
  Conn a({}, &reg), b({}, &reg);
  auto prepare = [&](uint16_t stream, const std::string& text, const std::string& id) {
    a.Request(Req(Opcode::PREPARE, stream, cql::PrepareBody(text)));
    a.Response(Rsp(Opcode::RESULT, stream, cql::PreparedBody(cql::Prepared{.id = id})));
    return a.Drain().at(0)->QueryID();
  };
  auto execute = [&](uint16_t stream, const std::string& id) -> uint64_t {
    b.Request(Req(Opcode::EXECUTE, stream, cql::ExecuteBody(id)));
    b.Response(Rsp(Opcode::RESULT, stream, cql::VoidBody()));
    auto evs = b.Drain();
    return evs.empty() ? 0 : evs[0]->QueryID();
  };
  const uint64_t first = prepare(1, "select a from t where k = ?", "ID-X");
  EXPECT_EQ(execute(1, "ID-X"), first);
  EXPECT_EQ(execute(2, "ID-X"), first);
  // The same id is prepared again with another text. The next EXECUTE must report the new query
  // id, not the one b used last.
  const uint64_t second = prepare(2, "select b from t where k = ?", "ID-X");
  ASSERT_NE(first, second);
  EXPECT_EQ(execute(3, "ID-X"), second);
  // Eight more statements push ID-X out of the registry of eight.
  for (int i = 0; i < 8; ++i) prepare(static_cast<uint16_t>(10 + i), "select c from t" + std::to_string(i), "ID-" + std::to_string(i));
  // After eight more statements ID-X is no longer found, and the EXECUTE that follows gives no
  // event.
  EXPECT_FALSE(reg.Get("ID-X"));
  EXPECT_EQ(execute(4, "ID-X"), 0u) << "no event for an id no longer registered";
}

// The task's copies belong to their registry: another one, even one made
// where a registry that is gone stood, at the same generation, answers only
// for what it holds itself.
TEST(Prepared, CopiesOfOneRegistryDoNotAnswerForAnother) {
  // Held in an optional so that the registry can be destroyed and built again in place. run
  // answers how many events came out: 2 when ID-X was found, 1 when only the PREPARE reported.
  std::optional<PreparedStmtRegistry> reg;
  auto run = [&](const std::string& prepared, uint16_t stream) {
    Conn c({}, &*reg);
    c.Request(Req(Opcode::PREPARE, stream, cql::PrepareBody("select a from t where k = ?")));
    c.Response(Rsp(Opcode::RESULT, stream, cql::PreparedBody(cql::Prepared{.id = prepared})));
    c.Request(Req(Opcode::EXECUTE, stream + 1, cql::ExecuteBody("ID-X")));
    c.Response(Rsp(Opcode::RESULT, stream + 1, cql::VoidBody()));
    return c.Drain().size();
  };
  reg.emplace();
  EXPECT_EQ(run("ID-X", 1), 2u) << "the PREPARE and the EXECUTE";
  const uint64_t generation = reg->Generation();
  reg.reset();
  reg.emplace();  // at the same address
  EXPECT_EQ(run("ID-Y", 3), 1u) << "the PREPARE only: ID-X is not in this registry";
  // The new registry's generation equals the old one's. The test shows that this equality does not
  // let a copy of the old registry answer for the new one.
  EXPECT_EQ(reg->Generation(), generation);
}

// A Prepared result is always read in the protocol v4 layout. A v3 server's
// result has no pk_count, so the bytes of its global table spec are taken for
// the partition-key indexes, the parse stops there, and the statement is
// registered with the connection's keyspace.
TEST(Prepared, ResultIsReadInTheV4LayoutAlsoInV3Frames) {
  PreparedStmtRegistry reg;
  Conn c({}, &reg);
  c.state->db = "conn_ks";
  // Kind 4, the id ID3, flags 1 with a global spec, and one column, then the v3 spec keyspace ks3,
  // table t, column c of type 9. The v4 reader takes the bytes where ks3 begins as pk_count.
  Bytes v3 = cql::Writer().Int(4).ShortBytes("ID3").Int(1).Int(1).String("ks3").String("t").String("c").Short(9)
                 .Int(4).Int(0).take();
  // The two trailing arguments are frame flags 0 and protocol version 3, on both the request and
  // the response.
  c.Request(cql::Request(Opcode::PREPARE, 1, cql::PrepareBody("select c from ks3.t where k = ?"), 0, 3));
  c.Response(cql::Response(Opcode::RESULT, 1, v3, 0, 3));
  auto stmt = reg.Get("ID3");
  ASSERT_TRUE(stmt.has_value());
  EXPECT_EQ(stmt->db, "conn_ks");
  EXPECT_EQ(stmt->verb, "select");
}

// Even with the text not captured, a PREPARE answered only by a flush still gives an event with a
// digest.
TEST(Prepared, PrepareTextFollowsTheCaptureSetting) {
  for (bool capture : {false, true}) {
    Settings s;
    s.CaptureQueryFulltext = capture;
    PreparedStmtRegistry reg;
    Conn c(s, &reg);
    c.Request(Req(Opcode::PREPARE, 1, cql::PrepareBody("SELECT a FROM t WHERE k = ?")));
    c.Flush();
    auto evs = c.Drain();
    ASSERT_EQ(evs.size(), 1u);
    EXPECT_EQ(evs[0]->Text(), capture ? "SELECT a FROM t WHERE k = ?" : "");
    EXPECT_FALSE(evs[0]->Digest().empty());
  }
}

TEST(Registry, EvictsTheLeastRecentlyUsedWhenFull) {
  PreparedStmtRegistry reg(16);
  // The registry now holds its capacity of 16, id0 being the oldest.
  for (int i = 0; i < 16; ++i) reg.Put("id" + std::to_string(i), prepStmt{static_cast<uint64_t>(i), "select", ""});
  // Use the oldest two so that they are the most recent now.
  EXPECT_TRUE(reg.Get("id0"));
  EXPECT_TRUE(reg.Get("id1"));
  // Putting into the full registry evicts 16 / 8 = 2 entries from the least recent end. After id0
  // and id1 were used, those are id2 and id3.
  reg.Put("new", prepStmt{99, "insert", "ks"});
  EXPECT_LE(reg.Size(), 16u);
  EXPECT_TRUE(reg.Get("id0"));
  EXPECT_TRUE(reg.Get("id1"));
  EXPECT_FALSE(reg.Get("id2"));  // least recently used: evicted
  // 16 / 8 = 2 evicted at once; the failed lookup is counted too.
  EXPECT_EQ(reg.Counters().Snapshot().Values(),
            (std::vector<counters::Value>{
                {"evictions", 2}, {"lookup_misses", 1}, {"executes_waited", 0}, {"execute_waits_dropped", 0}}));
  EXPECT_EQ(reg.Get("new")->queryID, 99u);
  // Replacing an entry does not grow the registry.
  size_t n = reg.Size();
  // A Put under an existing id replaces the value in place: the size stays the same and the new
  // query id is seen.
  reg.Put("new", prepStmt{100, "insert", "ks"});
  EXPECT_EQ(reg.Size(), n);
  EXPECT_EQ(reg.Get("new")->queryID, 100u);
  EXPECT_EQ(PreparedStmtRegistry::kDefaultCap, 100000u);
}

// Asynchronous modes: an EXECUTE whose statement is not registered yet waits
// for it; the registration hands it back, as if it had been known.
TEST(Registry, WaitingExecutesAreHandedBackByTheirRegistration) {
  // GetOrWait takes the EXECUTE's capture time and a progress time. For an unknown id it answers
  // false and queues the callback. Put, given the time of the registration, answers the callbacks
  // it releases. The caller runs them with the registering connection's state.
  const rt::WallTime t0 = kT0;
  PreparedStmtRegistry reg;
  std::vector<std::string> reported;
  auto report = [&](std::string who) {
    return [&reported, who](const prepStmt& s, CassaConnectionState&) { reported.push_back(who + ":" + s.verb); };
  };
  EXPECT_FALSE(reg.GetOrWait("X", t0, t0, report("a")));
  EXPECT_FALSE(reg.GetOrWait("X", t0 + milliseconds(10), t0, report("b")));
  EXPECT_FALSE(reg.GetOrWait("Y", t0 + milliseconds(20), t0, report("c")));
  EXPECT_EQ(reg.Waiting(), 3u);
  auto released = reg.Put("X", prepStmt{7, "select", "ks"}, t0 + milliseconds(30));
  // Both waits on X come back in the order they were queued; Y's wait stays.
  ASSERT_EQ(released.size(), 2u);
  Conn registering;
  for (auto& r : released) r(prepStmt{7, "select", "ks"}, *registering.state);
  EXPECT_EQ(reported, (std::vector<std::string>{"a:select", "b:select"}));
  EXPECT_EQ(reg.Waiting(), 1u);
  // Known now: no wait.
  EXPECT_TRUE(reg.GetOrWait("X", t0, t0, report("d")));
  // The count is of released waits; the later lookup that found X adds nothing.
  EXPECT_EQ(reg.Counters().Snapshot().Get("executes_waited"), 2u);
}

TEST(Registry, WaitsEndAfterOneSecondOfCaptureTimeOrWhenTooMany) {
  const rt::WallTime t0 = kT0;
  {
    LogRecorder logs;
    PreparedStmtRegistry reg;
    int reported = 0;
    auto count = [&reported](const prepStmt&, CassaConnectionState&) { ++reported; };
    // X waits from t0.
    EXPECT_FALSE(reg.GetOrWait("X", t0, t0, count));
    // Every task still working has got to 1 s after: the wait is still on.
    EXPECT_FALSE(reg.GetOrWait("Z", t0 + std::chrono::seconds(1), t0 + std::chrono::seconds(1), count));
    EXPECT_EQ(reg.Waiting(), 2u);
    // Past 1 s: the first wait ends without an event.
    Conn registering;
    // This Put is for Y, which nothing waits on. Its time is 1 ms past X's 1 s, so X's wait is
    // dropped. Z's wait, begun at t0 + 1 s, stays.
    for (auto& r : reg.Put("Y", prepStmt{1, "select", ""}, t0 + std::chrono::seconds(1) + milliseconds(1))) {
      r(prepStmt{}, *registering.state);
    }
    EXPECT_EQ(reg.Waiting(), 1u);
    // X was already dropped, so registering it later releases nothing and no callback ever runs.
    EXPECT_TRUE(reg.Put("X", prepStmt{1, "select", ""}, t0 + std::chrono::seconds(1)).empty());
    EXPECT_EQ(reported, 0);
    EXPECT_EQ(reg.Counters().Snapshot().Get("execute_waits_dropped"), 1u);
    EXPECT_TRUE(logs.Has("its statement was not registered within 1s; no event"));
  }
  {
    LogRecorder logs;
    PreparedStmtRegistry reg;
    // kMaxWaitingExecutes + 1 waits, one over the limit. The oldest, id0, is dropped, and the log
    // shows its bytes in hex.
    for (size_t i = 0; i <= kMaxWaitingExecutes; ++i) {
      EXPECT_FALSE(reg.GetOrWait("id" + std::to_string(i), t0, t0, [](const prepStmt&, CassaConnectionState&) {}));
    }
    EXPECT_EQ(reg.Waiting(), kMaxWaitingExecutes);
    EXPECT_EQ(reg.Counters().Snapshot().Get("execute_waits_dropped"), 1u);
    EXPECT_TRUE(logs.Has("more than 4096 EXECUTEs wait for their statement; the oldest (prepared id 696430) is dropped"));
    EXPECT_TRUE(reg.Put("id0", prepStmt{}, t0).empty()) << "the oldest no longer waits";
    // id1 was the second oldest, so it is still waiting and is released.
    EXPECT_EQ(reg.Put("id1", prepStmt{}, t0).size(), 1u);
  }
}

// Capture times the tasks that run handlers have reached, as a sniffer of
// the asynchronous modes passes them in.
sniffer::CaptureTime progressUnknown() { return sniffer::kZeroTime; }
// Half a second into the wait, so an EXECUTE at kT0 still waits.
sniffer::CaptureTime progressWithinTheWait() { return kT0 + milliseconds(500); }
// Half a second past kExecuteWaitFor, so an EXECUTE at kT0 waiting from then is dropped once the
// registration comes.
sniffer::CaptureTime progressPastTheWait() { return kT0 + kExecuteWaitFor + milliseconds(500); }

// Through two connections: in the synchronous mode (no progress passed in) an
// EXECUTE of an id not yet registered gives no event; when handlers run on
// several tasks, it is reported once the PREPARE answered on the other
// connection registers it, unless every task has got further in capture time
// than the EXECUTE may wait.
TEST(Prepared, ExecuteWaitsForItsStatementOnlyWhenHandlersRunConcurrently) {
  // A null progress marks the synchronous mode, where no EXECUTE waits. A zero time counts as
  // progress not yet known, so the wait is kept.
  struct Case {
    const char* name;
    sniffer::CaptureProgress progress;
    bool reported;
  };
  for (const Case& k : {Case{"sync", nullptr, false}, Case{"progress unknown", &progressUnknown, true},
                        Case{"within the wait", &progressWithinTheWait, true},
                        Case{"past the wait", &progressPastTheWait, false}}) {
    SCOPED_TRACE(k.name);
    PreparedStmtRegistry reg;
    // Both connections write to one event queue, so the released EXECUTE event drains through a
    // together with the PREPARE event.
    auto q = std::make_shared<query::QueryEventChan>(1 << 10);
    Conn a({}, &reg, q), b({}, &reg, q);
    a.state->shared()->progress = k.progress;
    b.state->shared()->progress = k.progress;
    b.state->setOrigin("10.9.9.9:1111");
    b.Request(Req(Opcode::EXECUTE, 7, cql::ExecuteBody("ID-W")));
    // The EXECUTE is answered at kT0 + 4 ms with 5 rows; these values must survive the wait.
    b.Response(Rsp(Opcode::RESULT, 7, cql::RowsBody(5)), kT0 + milliseconds(4));
    EXPECT_TRUE(b.Drain().empty());
    a.Request(Req(Opcode::PREPARE, 1, cql::PrepareBody("select x from t where k = ?")), kT0 + milliseconds(1));
    a.Response(Rsp(Opcode::RESULT, 1, cql::PreparedBody(cql::Prepared{.id = "ID-W", .keyspace = "ksW"})),
               kT0 + milliseconds(2));
    auto evs = a.Drain();
    ASSERT_EQ(evs.size(), k.reported ? 2u : 1u);
    // The waiting EXECUTE is handed on as the PREPARE's answer registers it.
    std::sort(evs.begin(), evs.end(), [](const auto& x, const auto& y) { return x->Action() > y->Action(); });
    EXPECT_EQ(evs[0]->Action(), "prepare");
    if (k.reported) {
      const QueryEvent& e = *evs[1];
      EXPECT_EQ(e.Action(), "execute");
      EXPECT_EQ(e.QueryID(), evs[0]->QueryID());
      EXPECT_EQ(e.Verb(), "select");
      EXPECT_EQ(e.Database(), "ksW");
      EXPECT_EQ(e.Origin(), "10.9.9.9:1111");  // the EXECUTE's connection
      EXPECT_EQ(e.AffectedRows(), 5u);
      EXPECT_EQ(e.Duration(), milliseconds(4));
    }
    EXPECT_EQ(reg.Waiting(), 0u);
    // Only the past-the-wait case drops a wait. In the synchronous case nothing waited, so nothing
    // is counted.
    EXPECT_EQ(reg.Counters().Snapshot().Get("execute_waits_dropped"), k.progress == &progressPastTheWait ? 1u : 0u);
  }
}

// Ids and keyspaces of up to 64 KiB each: the registry's bytes stay within
// its byte cap, the least recently used going first.
TEST(Registry, BytesStayWithinTheByteCap) {
  // Each entry holds a 64 KiB id made unique by an 8-digit prefix, plus a 64 KiB keyspace. The
  // byte cap, not the count cap, then decides how many are kept; it is checked after every Put.
  PreparedStmtRegistry reg;
  const std::string ks(0xFFFF, 'k');
  for (int i = 0; i < 1000; ++i) {
    std::string id(0xFFFF, 'i');
    id.replace(0, 8, std::to_string(10000000 + i));
    reg.Put(id, prepStmt{static_cast<uint64_t>(i + 1), "select", ks});
    ASSERT_LE(reg.Bytes(), PreparedStmtRegistry::kDefaultByteCap);
  }
  EXPECT_LT(reg.Size(), 1000u);
  EXPECT_GT(reg.Size(), 100u);
  EXPECT_GT(reg.Counters().Snapshot().Get("evictions"), 0u);
  std::string last(0xFFFF, 'i');
  last.replace(0, 8, std::to_string(10000000 + 999));
  // The newest entry is still there and the first one went first.
  EXPECT_EQ(reg.Get(last)->queryID, 1000u);
  std::string first(0xFFFF, 'i');
  first.replace(0, 8, std::to_string(10000000));
  EXPECT_FALSE(reg.Get(first));
  // Replacing an entry charges it once.
  const size_t bytes = reg.Bytes();
  reg.Put(last, prepStmt{1000, "select", ks});
  EXPECT_EQ(reg.Bytes(), bytes);
  reg.Clear();
  EXPECT_EQ(reg.Bytes(), 0u);
}

// Four threads share a registry of capacity 1000. They work over 1500 ids, and every third step is
// a Put. Any entry a Get finds must be whole, with the verb it was put with, and the size must end
// within the cap.
TEST(Registry, ConcurrentPrepareAndExecute) {
  PreparedStmtRegistry reg(1000);
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&reg, t] {
      for (int i = 0; i < 5000; ++i) {
        std::string id = "id" + std::to_string((i * 7 + t) % 1500);
        if (i % 3 == 0) {
          reg.Put(id, prepStmt{static_cast<uint64_t>(i), "select", "ks"});
        } else if (auto s = reg.Get(id)) {
          EXPECT_EQ(s->verb, "select");
        }
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_LE(reg.Size(), 1000u);
}

// ---- session ------------------------------------------------------------------------------

TEST(Session, StartupReadyAndOptionsSupportedMakeNoEvents) {
  LogRecorder logs;
  Conn c;
  // A STARTUP is tracked until READY ends it. The log shows the option map with COMPRESSION first,
  // though the body lists it second.
  c.Request(Req(Opcode::STARTUP, 0, cql::StartupBody({{"CQL_VERSION", "3.0.0"}, {"COMPRESSION", "lz4"}})));
  EXPECT_EQ(c.state->pendingCount(), 1u);
  c.Response(Rsp(Opcode::READY, 0, {}));
  EXPECT_EQ(c.state->pendingCount(), 0u);
  EXPECT_TRUE(logs.Has("!!!!! STARTUP stream=0 map[COMPRESSION:lz4 CQL_VERSION:3.0.0] <nil>"));
  EXPECT_TRUE(logs.Has("!!!!! procReady stream=0"));
  // The STARTUP option does not decide the compression: the frames do.
  Bytes q = cql::QueryBody("select * from t where k = 'xxxxxxxxxxxxxxxxxxxxxxxxxx'");
  // Frame flag 0x01 with a Snappy body sets the connection to Snappy, even though the STARTUP
  // asked for lz4.
  c.Request(cql::Request(Opcode::QUERY, 1, cql::SnappyBody(q), 0x01));
  EXPECT_EQ(c.state->compression(), compressionType::Snappy);

  c.Request(Req(Opcode::OPTIONS, 2, {}));
  // Only the OPTIONS with an empty body is tracked. The count of 2 is that OPTIONS plus the QUERY
  // on stream 1, still unanswered.
  c.Request(Req(Opcode::OPTIONS, 3, Bytes{1}));  // with a body: not tracked
  EXPECT_EQ(c.state->pendingCount(), 2u);
  c.Response(Rsp(Opcode::SUPPORTED, 2, cql::Writer().StringMap({}).take()));
  // SUPPORTED ends the OPTIONS entry; the QUERY's entry remains until the flush.
  EXPECT_EQ(c.state->pendingCount(), 1u);
  c.Flush();
  EXPECT_EQ(c.Drain().size(), 1u);  // only the QUERY
}

TEST(Session, PlainLogin) {
  // The user is set only when a well-formed token is answered by AUTH_SUCCESS. An empty user, a
  // non-empty authorisation identity, a token without its second zero and a null token all leave
  // the earlier user. An empty password is accepted.
  struct Case {
    const char* name;
    std::optional<std::string> token;
    Opcode answer;
    std::string user;  // user afterwards
  };
  using std::string_literals::operator""s;
  std::vector<Case> cases = {
      {"plain, success", cql::PlainToken("alice", "pw-secret"), Opcode::AUTH_SUCCESS, "alice"},
      {"plain, no password", cql::PlainToken("alice", ""), Opcode::AUTH_SUCCESS, "alice"},
      {"plain, error", cql::PlainToken("alice", "pw-secret"), Opcode::ERROR, "before"},
      {"plain, challenge", cql::PlainToken("alice", "pw-secret"), Opcode::AUTH_CHALLENGE, "before"},
      {"empty user", "\0\0pw-secret"s, Opcode::AUTH_SUCCESS, "before"},
      {"authorisation identity", "admin\0alice\0pw-secret"s, Opcode::AUTH_SUCCESS, "before"},
      {"no second zero", "\0alice"s, Opcode::AUTH_SUCCESS, "before"},
      {"null token", std::nullopt, Opcode::AUTH_SUCCESS, "before"},
  };
  for (const auto& tc : cases) {
    LogRecorder logs;
    Conn c;
    c.state->setUser("before");
    std::optional<std::string_view> tok;
    if (tc.token) tok = *tc.token;
    c.Request(Req(Opcode::AUTH_RESPONSE, 4, cql::AuthResponseBody(tok)));
    // An ERROR answer carries code 0x0100 and a message. Every other answer carries a null bytes
    // value.
    Bytes answer = tc.answer == Opcode::ERROR ? cql::ErrorBody(0x0100, "Bad credentials") : cql::Writer().BytesValue(std::nullopt).take();
    c.Response(Rsp(tc.answer, 4, answer));
    EXPECT_EQ(c.state->user(), tc.user) << tc.name;
    // The AUTH_RESPONSE entry is ended whatever the answer, including AUTH_CHALLENGE.
    EXPECT_EQ(c.state->pendingCount(), 0u) << tc.name;
    // Tokens and passwords never reach the log.
    EXPECT_FALSE(logs.Has("pw-secret")) << tc.name;
    if (tc.answer == Opcode::ERROR) {
      EXPECT_TRUE(logs.Has("!!!!! procAuthResponse failure"));
    }
  }
  // Later events carry the user.
  Conn c;
  c.Request(Req(Opcode::AUTH_RESPONSE, 1, cql::AuthResponseBody(cql::PlainToken("alice", "pw"))));
  c.Response(Rsp(Opcode::AUTH_SUCCESS, 1, cql::Writer().BytesValue(std::nullopt).take()));
  c.Request(Req(Opcode::QUERY, 2, cql::QueryBody("select a from t")));
  c.Flush();
  auto evs = c.Drain();
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0]->User(), "alice");
}

// The test authenticator class is logged at INFO only the first time, on the first connection, and
// at DEBUG after that. The PasswordAuthenticator is never logged at INFO.
TEST(Session, NewAuthenticatorClassIsLoggedOnceAtInfo) {
  const std::string cls = "com.example.auth.TestAuthenticator";
  LogRecorder logs;
  for (int i = 0; i < 2; ++i) {
    Conn c;  // a different connection each time
    for (const std::string& name : {cls, std::string("org.apache.cassandra.auth.PasswordAuthenticator")}) {
      c.Request(Req(Opcode::STARTUP, 0, cql::StartupBody({{"CQL_VERSION", "3.0.0"}})));
      c.Response(Rsp(Opcode::AUTHENTICATE, 0, cql::AuthenticateBody(name)));
      // An AUTHENTICATE answer ends the STARTUP's entry, as READY does.
      EXPECT_EQ(c.state->pendingCount(), 0u);
    }
  }
  int info = 0, debug = 0;
  for (const auto& l : logs.Lines()) {
    if (l.find("class=[" + cls + "]") == std::string::npos) continue;
    (l.find("[INFO]") != std::string::npos ? info : debug)++;
  }
  EXPECT_EQ(info, 1);
  EXPECT_EQ(debug, 1);
  EXPECT_EQ(logs.Count("[INFO]"), 1);  // the PasswordAuthenticator never at INFO
  Conn c;
  c.Request(Req(Opcode::STARTUP, 0, cql::StartupBody({})));
  // The class string announces 9 bytes but holds 1, so the body is logged as malformed.
  c.Response(Rsp(Opcode::AUTHENTICATE, 0, Bytes{0, 9, 'x'}));
  EXPECT_TRUE(logs.Has("!!!!! procAuthenticate stream=0 malformed"));
}

}  // namespace
}  // namespace qx::cassa
