#include "agents/queryagent/queries/digest_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "agents/checkin/checkin.h"
#include "api-client/testing/test_transport.h"
#include "api-client/transport.h"
#include "tests/support/https_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/resident.h"

namespace qx::queries {
namespace {

using testsupport::HttpReply;
using testsupport::HttpRequest;
using testsupport::HttpsServer;

// One record as the API received it.
struct Sent {
  uint64_t id;
  std::string digest;
};

std::vector<Sent> RecordsOf(const HttpRequest& r) {
  std::vector<Sent> out;
  auto j = nlohmann::json::parse(r.GunzippedBody());
  for (const auto& e : j) {
    EXPECT_EQ(e.at("created"), 0);
    EXPECT_EQ(e.at("type"), "");
    out.push_back({std::stoull(e.at("id").get<std::string>()), e.at("digest").get<std::string>()});
  }
  return out;
}

std::vector<uint64_t> IdsOf(const HttpRequest& r) {
  std::vector<uint64_t> ids;
  for (const auto& s : RecordsOf(r)) ids.push_back(s.id);
  return ids;
}

std::vector<uint64_t> Range(uint64_t from, uint64_t to) {
  std::vector<uint64_t> v;
  for (uint64_t i = from; i <= to; ++i) v.push_back(i);
  return v;
}

api_client::Query Q(uint64_t id, std::string digest = "select * from t where a = ?") {
  api_client::Query q;
  q.Id = id;
  q.Digest = std::move(digest);
  return q;
}

// A digest queue whose sender talks to a local HTTPS server, driven by
// ticks the test sends.
class DigestQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    client_ = std::make_shared<api_client::Client>("tok", server_.BaseURL() + "/api");
  }
  void TearDown() override {
    if (ticker_) ticker_->close();
    if (q_) q_->SenderDone()->recv();
  }

  void Start(int64_t queueSize = 500, int64_t maxQuerySlots = 5000, int64_t obfuscation = 0) {
    ticker_ = rt::MakeChan<rt::WallTime>(1);
    q_ = NewDigestQueue(queueSize, maxQuerySlots, obfuscation, QueriesServiceOf(client_), ticker_, checkins_);
  }
  // One tick, and back when the sender has handled it.
  void Tick(rt::WallTime at = rt::WallTime{}) {
    const uint64_t before = q_->TicksHandled();
    ticker_->send(at);
    while (q_->TicksHandled() == before) std::this_thread::yield();
  }
  void ApiDown() {
    server_.SetHandler([](const HttpRequest&) {
      HttpReply r;
      r.status = 500;
      r.reason = "Internal Server Error";
      return r;
    });
  }
  void ApiUp() {
    server_.SetHandler([](const HttpRequest&) { return HttpReply{}; });
  }
  void QueueAll(const std::vector<uint64_t>& ids, QueueStatus want) {
    for (uint64_t id : ids) ASSERT_EQ(q_->QueueQueryDigest(Q(id)), want) << id;
  }

  HttpsServer server_;
  api_client::TrustTestServer trust_{server_.CaFile()};
  std::shared_ptr<api_client::Client> client_;
  rt::ChanPtr<rt::WallTime> ticker_;
  checkin::Table checkins_;
  std::shared_ptr<DigestQueue> q_;
};

TEST_F(DigestQueueTest, SameIdTwiceIsSentOnce) {
  testsupport::LogCapture logs;
  Start();
  EXPECT_EQ(q_->QueueQueryDigest(Q(0xabc, "select a from t")), QueueStatus::kQueued);
  EXPECT_EQ(q_->QueueQueryDigest(Q(0xabc, "select a from t")), QueueStatus::kKnown);
  EXPECT_EQ(q_->String(), "queue[500]:1 lru[1]:{2748}");
  Tick();
  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "PUT");
  EXPECT_EQ(reqs[0].target, "/api/v2/queries");
  auto recs = RecordsOf(reqs[0]);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].id, 0xabcu);
  EXPECT_EQ(recs[0].digest, "select a from t");
  EXPECT_EQ(checkins_.Get(kSenderName), "OK");
  EXPECT_TRUE(logs.HasLine("DEBUG", "-> QueryAPI: 0000000000000abc"));
  EXPECT_TRUE(logs.HasLine("DEBUG", "Sent 1 Digests to the API without error"));
  // Still known after the send.
  EXPECT_EQ(q_->QueueQueryDigest(Q(0xabc)), QueueStatus::kKnown);
  Tick();
  EXPECT_EQ(server_.RequestCount(), 1u);
}

// Offers by id and text: a known id answers kKnown even when the queue is
// full, and its record keeps the text of the offer that queued it.
TEST_F(DigestQueueTest, OffersByIdKeepTheFirstTextAndKnowIdsOfAFullQueue) {
  Start(2);
  struct Offer {
    uint64_t id;
    std::string text;
    QueueStatus want;
  };
  const Offer offers[] = {
      {1, "select a from t", QueueStatus::kQueued},
      {1, "select b from t", QueueStatus::kKnown},
      {2, "select c from t", QueueStatus::kQueued},
      {3, "select d from t", QueueStatus::kFull},  // the queue holds two
      {2, "select e from t", QueueStatus::kKnown},
      {1, "", QueueStatus::kKnown},
      {3, "select f from t", QueueStatus::kFull},
  };
  for (const Offer& o : offers) EXPECT_EQ(q_->QueueQueryDigest(o.id, o.text), o.want) << o.id << " " << o.text;
  Tick();
  EXPECT_EQ(q_->QueueQueryDigest(3, std::string_view("select g from t")), QueueStatus::kQueued);
  Tick();
  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  auto first = RecordsOf(reqs[0]);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].id, 1u);
  EXPECT_EQ(first[0].digest, "select a from t");
  EXPECT_EQ(first[1].id, 2u);
  EXPECT_EQ(first[1].digest, "select c from t");
  auto second = RecordsOf(reqs[1]);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].id, 3u);
  EXPECT_EQ(second[0].digest, "select g from t");
}

// Sizes far past what start-up allows still cost only what is queued: the
// sender's batch used to be reserved for the whole queue size at start.
TEST_F(DigestQueueTest, SizesReserveNothingAhead) {
  const size_t before = testsupport::ResidentBytes();
  Start(999'999'999, 999'999'999);
  QueueAll(Range(1, 300), QueueStatus::kQueued);
  Tick();
  ASSERT_EQ(server_.RequestCount(), 1u);
  EXPECT_EQ(IdsOf(server_.Requests()[0]), Range(1, 300));
  EXPECT_LT(testsupport::ResidentBytes() - before, size_t{64} << 20);
}

TEST_F(DigestQueueTest, EmptyTickRecordsOKWithoutARequest) {
  Start();
  Tick();
  EXPECT_EQ(checkins_.Get(kSenderName), "OK");
  EXPECT_EQ(server_.RequestCount(), 0u);
}

// 300 of 500 lost: more than half, so the batch is dropped and the ids
// forgotten; each family is queued again at its next event.
TEST_F(DigestQueueTest, LargeLostBatchIsDroppedAndForgotten) {
  testsupport::LogCapture logs;
  ApiDown();
  Start();
  QueueAll(Range(1, 300), QueueStatus::kQueued);
  Tick();
  ASSERT_EQ(server_.RequestCount(), 1u);
  EXPECT_EQ(IdsOf(server_.Requests()[0]), Range(1, 300));
  EXPECT_EQ(checkins_.Get(kSenderName), "Error");
  EXPECT_TRUE(logs.HasLine("WARN", "error sending 300 digests to the API: "));

  ApiUp();
  Tick();  // nothing was kept
  EXPECT_EQ(server_.RequestCount(), 1u);
  EXPECT_EQ(checkins_.Get(kSenderName), "OK");
  QueueAll({7, 300}, QueueStatus::kQueued);
  Tick();
  ASSERT_EQ(server_.RequestCount(), 2u);
  EXPECT_EQ(IdsOf(server_.Requests()[1]), (std::vector<uint64_t>{7, 300}));
}

// 200 of 500 lost: kept and sent again with up to 300 more at the next tick.
TEST_F(DigestQueueTest, SmallLostBatchIsKeptAndSentWithTheNext) {
  ApiDown();
  Start();
  QueueAll(Range(1, 200), QueueStatus::kQueued);
  Tick();
  EXPECT_EQ(checkins_.Get(kSenderName), "Error");
  QueueAll({1, 200}, QueueStatus::kKnown);  // not forgotten
  QueueAll(Range(201, 550), QueueStatus::kQueued);

  ApiUp();
  Tick();
  ASSERT_EQ(server_.RequestCount(), 2u);
  EXPECT_EQ(IdsOf(server_.Requests()[1]), Range(1, 500));  // the largest batch is the queue size
  Tick();
  ASSERT_EQ(server_.RequestCount(), 3u);
  EXPECT_EQ(IdsOf(server_.Requests()[2]), Range(501, 550));
  EXPECT_EQ(checkins_.Get(kSenderName), "OK");
}

// An API out of reach fails the send at every tick: the first failure is a
// WARN at once, its repeats one WARN a minute with their count, and the
// count starts afresh after each line.
TEST_F(DigestQueueTest, RepeatedSendFailureIsLoggedOnceAMinuteWithItsCount) {
  testsupport::LogCapture logs(log::WARN);
  ApiDown();
  Start();
  QueueAll(Range(1, 3), QueueStatus::kQueued);  // a small batch, kept and tried at every tick
  const rt::WallTime t0 = rt::WallTime{} + std::chrono::hours(1000);
  const std::string err = "[WARN] error sending 3 digests to the API: HTTP Status Code: 500 Internal Server Error";
  struct Step {
    int second;        // of the tick, from t0
    std::string line;  // the WARN it writes, from its level; empty: held back
  };
  const Step steps[] = {
      {0, err},
      {1, ""},
      {30, ""},
      {59, ""},
      {60, err + " (3 more failures in the last 60 s)"},
      {61, ""},
      {150, err + " (1 more failures in the last 90 s)"},
      {400, err},
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(st.second);
    logs.Clear();
    Tick(t0 + std::chrono::seconds(st.second));
    const std::vector<std::string> lines = logs.Lines();
    if (st.line.empty()) {
      EXPECT_TRUE(lines.empty()) << lines[0];
    } else {
      ASSERT_EQ(lines.size(), 1u);
      // After the date and time.
      EXPECT_EQ(lines[0].substr(20), st.line + "\n");
    }
  }
  EXPECT_EQ(server_.RequestCount(), std::size(steps));
}

TEST_F(DigestQueueTest, FullQueueLeavesTheIdUnknown) {
  Start(3);
  QueueAll({1, 2, 3}, QueueStatus::kQueued);
  EXPECT_EQ(q_->QueueQueryDigest(Q(4)), QueueStatus::kFull);
  EXPECT_EQ(q_->QueueQueryDigest(Q(4)), QueueStatus::kFull);
  Tick();
  EXPECT_EQ(q_->QueueQueryDigest(Q(4)), QueueStatus::kQueued);
  Tick();
  ASSERT_EQ(server_.RequestCount(), 2u);
  EXPECT_EQ(IdsOf(server_.Requests()[1]), (std::vector<uint64_t>{4}));
}

// The least recently refreshed id is forgotten when the set is full.
TEST_F(DigestQueueTest, LruForgetsTheLeastRecentlySeen) {
  Start(500, 3);
  QueueAll({1, 2, 3}, QueueStatus::kQueued);
  EXPECT_EQ(q_->QueueQueryDigest(Q(1)), QueueStatus::kKnown);   // 1 is now the most recent
  EXPECT_EQ(q_->QueueQueryDigest(Q(4)), QueueStatus::kQueued);  // evicts 2
  EXPECT_EQ(q_->QueueQueryDigest(Q(3)), QueueStatus::kKnown);
  EXPECT_EQ(q_->QueueQueryDigest(Q(2)), QueueStatus::kQueued);  // evicts 1
  EXPECT_EQ(q_->QueueQueryDigest(Q(1)), QueueStatus::kQueued);
  EXPECT_EQ(q_->String(), "queue[500]:6 lru[3]:{3 2 1}");
}

TEST_F(DigestQueueTest, ObfuscationBlanksTheDigestFromLevelTwo) {
  for (int64_t level : {0, 1, 2, 3}) {
    Start(500, 5000, level);
    const size_t before = server_.RequestCount();
    QueueAll({static_cast<uint64_t>(level) + 1}, QueueStatus::kQueued);
    Tick();
    ASSERT_EQ(server_.RequestCount(), before + 1);
    auto recs = RecordsOf(server_.Requests().back());
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].digest, level >= 2 ? "" : "select * from t where a = ?") << level;
    ticker_->close();
    q_->SenderDone()->recv();
  }
}

// A closed queue is sent once more at the next tick, and the sender ends.
TEST_F(DigestQueueTest, CloseSendsWhatIsLeftAtTheNextTick) {
  Start();
  QueueAll({5, 6}, QueueStatus::kQueued);
  q_->Close();
  EXPECT_EQ(server_.RequestCount(), 0u);
  ticker_->send(rt::WallTime{});
  q_->SenderDone()->recv();
  ASSERT_EQ(server_.RequestCount(), 1u);
  EXPECT_EQ(IdsOf(server_.Requests()[0]), (std::vector<uint64_t>{5, 6}));
  EXPECT_EQ(checkins_.Get(kSenderName), "ExitedOK");
}

// With nothing left to send, closing ends the sender without waiting for a
// tick; what it had already sent stays sent.
TEST_F(DigestQueueTest, CloseWithNothingLeftEndsTheSenderAtOnce) {
  Start();
  QueueAll({5}, QueueStatus::kQueued);
  ticker_->send(rt::WallTime{});
  while (q_->TicksHandled() < 1) std::this_thread::yield();
  q_->Close();
  q_->SenderDone()->recv();  // no tick is sent after the Close
  ASSERT_EQ(server_.RequestCount(), 1u);
  EXPECT_EQ(IdsOf(server_.Requests()[0]), (std::vector<uint64_t>{5}));
  EXPECT_EQ(checkins_.Get(kSenderName), "ExitedOK");
}

// Without ticks the sender ends at once, sending nothing.
TEST_F(DigestQueueTest, ClosedTickerEndsTheSenderWithoutASend) {
  Start();
  QueueAll({5}, QueueStatus::kQueued);
  ticker_->close();
  q_->SenderDone()->recv();
  EXPECT_EQ(server_.RequestCount(), 0u);
  EXPECT_EQ(checkins_.Get(kSenderName), "ExitedOK");
}

TEST(DigestQueue, TickQueueOfKeepsTheSubscriptionAlive) {
  static rt::ManualClock& clock = *new rt::ManualClock();  // the hub may touch it after the test
  auto hub = polytick::New(std::chrono::seconds(1), std::chrono::seconds(1), clock);
  std::shared_ptr<rt::Chan<rt::WallTime>> ticks;
  {
    auto sub = hub->Subscribe("DigestQueue");
    ticks = TickQueueOf(sub);
  }
  EXPECT_TRUE(hub->IsSubscribed("DigestQueue"));
  EXPECT_FALSE(ticks->closed());
  hub->Stop();
}

}  // namespace
}  // namespace qx::queries
