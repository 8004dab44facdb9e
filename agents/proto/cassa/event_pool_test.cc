#include "agents/proto/cassa/event_pool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/runtime/chan.h"

namespace qx::cassa {
namespace {

query::QueryEventPtr Make(uint64_t id, const std::string& text) {
  QueryEvent* e = EventPool::Acquire();
  QueryEventFields& f = EventPool::Fields(e);
  f.query = id;
  f.action = EventAction::kQuery;
  f.text.assign(text);
  f.digest.assign("select ?");
  f.errcode.assign("8704");
  f.tags.push_back(digest::Tag{"app", "web"});
  f.rowCount = id;
  f.duration = std::chrono::milliseconds(200);
  return EventPool::Publish(e, std::chrono::milliseconds(100));
}

// Every field reads back as filled, and an event that comes back from the
// pool starts empty, whoever let go of it last.
TEST(EventPool, EventsReadBackAndComeBackEmpty) {
  std::set<const query::QueryEvent*> seen;
  for (int round = 0; round < 3; ++round) {
    std::vector<query::QueryEventPtr> evs;
    for (uint64_t i = 1; i <= 300; ++i) evs.push_back(Make(i, "select " + std::to_string(i)));
    for (uint64_t i = 1; i <= 300; ++i) {
      const query::QueryEvent& e = *evs[i - 1];
      EXPECT_EQ(e.QueryID(), i);
      EXPECT_EQ(e.Text(), "select " + std::to_string(i));
      EXPECT_EQ(e.Error(), "8704");
      ASSERT_EQ(e.Tags().size(), 1u);
      EXPECT_TRUE(e.SlowQueryFlag());
      seen.insert(&e);
    }
    // A copy held elsewhere keeps an event alive after the first lets go.
    query::QueryEventPtr kept = evs[7];
    evs.clear();
    EXPECT_EQ(kept->QueryID(), 8u);
  }
  // Events are reused: three rounds of 300 did not need 900.
  EXPECT_LT(seen.size(), 900u);
  QueryEvent* e = EventPool::Acquire();
  const QueryEventFields& f = EventPool::Fields(e);
  EXPECT_EQ(f.query, 0u);
  EXPECT_TRUE(f.text.empty());
  EXPECT_EQ(f.action, EventAction::kNone);
  EXPECT_EQ(f.conn, nullptr);
  EXPECT_EQ(f.stmt, nullptr);
  EXPECT_TRUE(f.errcode.empty());
  EXPECT_TRUE(f.tags.empty());
  EXPECT_EQ(f.rowCount, 0u);
  EventPool::Discard(e);
}

// Each accessor reads its own field, on a pooled event and on one built
// directly; the slow-query flag is set only strictly above the limit. The
// pooled events are reused, so a field left over from an earlier event would
// show.
TEST(EventPool, EveryAccessorReadsItsField) {
  const auto limit = std::chrono::milliseconds(100);
  struct Case {
    rt::Duration duration;
    bool slow;
  };
  const Case cases[] = {
      {limit, false}, {limit + std::chrono::nanoseconds(1), true}, {limit - std::chrono::nanoseconds(1), false}};
  auto fill = [](QueryEventFields& f, uint64_t n, rt::Duration d) {
    f.query = 1000 + n;
    f.action = n % 2 ? EventAction::kPrepare : EventAction::kQuery;
    f.db = "ks" + std::to_string(n);
    f.verb = "SELECT" + std::to_string(n);
    f.text = "select " + std::to_string(n);
    f.digest = "select ?" + std::to_string(n);
    f.errcode = std::to_string(8000 + n);
    f.timestamp = rt::WallTime(std::chrono::seconds(1700000000 + n));
    f.duration = d;
    f.tags.assign(n + 1, digest::Tag{"app", "web"});
    f.rowCount = 50 + n;
    f.warnings = static_cast<uint32_t>(3 + n);
    f.truncated = n % 2 == 1;
  };
  auto check = [](const query::QueryEvent& e, uint64_t n, const Case& c) {
    EXPECT_EQ(e.QueryID(), 1000 + n);
    EXPECT_EQ(e.Action(), n % 2 ? "prepare" : "query");
    EXPECT_EQ(e.Database(), "ks" + std::to_string(n));
    EXPECT_EQ(e.Verb(), "SELECT" + std::to_string(n));
    EXPECT_EQ(e.Text(), "select " + std::to_string(n));
    EXPECT_FALSE(e.TextIsEmpty());
    EXPECT_EQ(e.Digest(), "select ?" + std::to_string(n));
    EXPECT_EQ(e.Error(), std::to_string(8000 + n));
    EXPECT_EQ(e.Timestamp(), rt::WallTime(std::chrono::seconds(1700000000 + n)));
    EXPECT_EQ(e.Duration(), c.duration);
    EXPECT_EQ(e.SlowQueryFlag(), c.slow);
    EXPECT_EQ(e.Tags().size(), n + 1);
    EXPECT_EQ(e.AffectedRows(), 50 + n);
    EXPECT_EQ(e.Warnings(), 3 + n);
    EXPECT_EQ(e.DigestIsTruncated(), n % 2 == 1);
    EXPECT_FALSE(e.IsBlacklisted());
    EXPECT_EQ(e.Origin(), "");
    EXPECT_EQ(e.User(), "");
    EXPECT_EQ(e.ApplicationName(), "");
    EXPECT_EQ(e.ConnectionId(), "");
    EXPECT_FALSE(e.BadIndexFlag());
    EXPECT_FALSE(e.NoIndexFlag());
    EXPECT_FALSE(e.IsCursorOp());
  };
  for (int round = 0; round < 2; ++round) {
    for (uint64_t n = 0; n < std::size(cases); ++n) {
      SCOPED_TRACE(n);
      QueryEvent* e = EventPool::Acquire();
      fill(EventPool::Fields(e), n, cases[n].duration);
      query::QueryEventPtr p = EventPool::Publish(e, limit);
      check(*p, n, cases[n]);
      QueryEventFields f;
      fill(f, n, cases[n].duration);
      const QueryEvent direct(std::move(f), limit);
      check(direct, n, cases[n]);
    }
  }
  // An event that comes back reads empty once handed out again.
  QueryEvent* e = EventPool::Acquire();
  query::QueryEventPtr p = EventPool::Publish(e, limit);
  EXPECT_EQ(p->Action(), "");
  EXPECT_TRUE(p->TextIsEmpty());
  EXPECT_TRUE(p->Digest().empty());
  EXPECT_TRUE(p->Tags().empty());
  EXPECT_EQ(p->QueryID(), 0u);
  EXPECT_EQ(p->Duration(), rt::Duration{});
  EXPECT_FALSE(p->SlowQueryFlag());
  EXPECT_FALSE(p->DigestIsTruncated());
}

// A long text does not keep its memory in the pool.
// The origin and user, and an EXECUTE's verb and keyspace, are texts the
// event shares: read through it, and let go when the event comes back. An
// event without them reads its own verb and keyspace, and no origin or user.
TEST(EventPool, SharedTextsAreReadThroughTheEventAndLetGo) {
  auto conn = std::make_shared<const ConnectionTexts>(ConnectionTexts{"10.0.0.1:40000", "bob"});
  auto stmt = std::make_shared<const StatementTexts>(StatementTexts{7, "SELECT", "ks"});
  for (bool shared : {true, false}) {
    SCOPED_TRACE(shared);
    QueryEvent* e = EventPool::Acquire();
    QueryEventFields& f = EventPool::Fields(e);
    if (shared) {
      f.conn = conn;
      f.stmt = stmt;
    }
    f.action = EventAction::kExecute;
    f.verb = "UPDATE";
    f.db = "own";
    query::QueryEventPtr p = EventPool::Publish(e, std::chrono::milliseconds(100));
    EXPECT_EQ(p->Action(), "execute");
    EXPECT_EQ(p->Origin(), shared ? "10.0.0.1:40000" : "");
    EXPECT_EQ(p->User(), shared ? "bob" : "");
    EXPECT_EQ(p->Verb(), shared ? "SELECT" : "UPDATE");
    EXPECT_EQ(p->Database(), shared ? "ks" : "own");
    EXPECT_EQ(conn.use_count(), shared ? 2 : 1);
    p.reset();
    EXPECT_EQ(conn.use_count(), 1);
    EXPECT_EQ(stmt.use_count(), 1);
  }
}

TEST(EventPool, LongTextsAreNotKept) {
  for (int i = 0; i < 200; ++i) Make(1, std::string(kEventKeepTextBytes * 4, 'x'));
  for (int i = 0; i < 200; ++i) {
    QueryEvent* e = EventPool::Acquire();
    EXPECT_LE(EventPool::Fields(e).text.capacity(), kEventKeepTextBytes);
    EventPool::Discard(e);
  }
}

// Events made on one task and let go on others, as the decoder and the
// fan-out's consumers do (run under the sanitizers for races and leaks).
TEST(EventPool, EventsTravelBetweenTasks) {
  rt::Chan<query::QueryEventPtr> a(256), b(256);
  std::thread consumerA([&] {
    std::vector<query::QueryEventPtr> got;
    while (a.recv_many(got, 64)) got.clear();
  });
  std::thread consumerB([&] {
    std::vector<query::QueryEventPtr> got;
    uint64_t sum = 0;
    while (b.recv_many(got, 64)) {
      for (auto& e : got) sum += e->QueryID();
      got.clear();
    }
    EXPECT_EQ(sum, uint64_t{100000} * 100001 / 2);
  });
  for (uint64_t i = 1; i <= 100000; ++i) {
    auto e = Make(i, "q");
    a.send(e);
    b.send(std::move(e));
  }
  a.close();
  b.close();
  consumerA.join();
  consumerB.join();
}

}  // namespace
}  // namespace qx::cassa
