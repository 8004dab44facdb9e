/*
 * Exercises Sender, the event functions and ShaOf against a local HTTPS test server that records
 * every request. The fixture trusts the server's CA, points a client at its /api path and shares
 * one Table with each Sender it builds. Tests read the gunzipped JSON bodies, queue error replies
 * with server_.Reply and inspect captured log lines. The loop tests drive SendLoop from a thread,
 * using an unbuffered tick channel and a manual clock.
 */
#include "agents/checkin/send.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "agents/checkin/checkin.h"
#include "api-client/testing/test_transport.h"
#include "api-client/transport.h"
#include "core/runtime/fault.h"
#include "core/ts/ts.h"
#include "tests/support/https_server.h"
#include "tests/support/log_capture.h"

namespace qx::checkin {
namespace {

using testsupport::HttpReply;

// Only the low 32 bits of this id seed ts::RandomlyWithin, as the casts below show.
constexpr uint64_t kHost = 0x1234567800000042;

class CheckinSendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    client_ = std::make_shared<api_client::Client>("tok", server_.BaseURL() + "/api");
  }
  // The check-ins of an agent named qx-cassa-query with the given build stamp.
  std::unique_ptr<Sender> NewSender(const std::string& buildStamp = "stamp") {
    return std::make_unique<Sender>(tasks_, "qx-cassa-query", "1.0.0", buildStamp, client_);
  }
  nlohmann::json Body(size_t i) { return nlohmann::json::parse(server_.Requests().at(i).GunzippedBody()); }
  static HttpReply Status(int code, const char* reason) {
    HttpReply r;
    r.status = code;
    r.reason = reason;
    return r;
  }

  testsupport::HttpsServer server_;
  // Declared after server_ because its initializer reads server_'s CA file, and members are built
  // in declaration order.
  api_client::TrustTestServer trust_{server_.CaFile()};
  std::shared_ptr<api_client::Client> client_;
  // Each Sender keeps a reference to this table, so no sender may outlive the fixture.
  Table tasks_;
};

TEST_F(CheckinSendTest, CheckInCarriesTheAgentStatusAndEveryTask) {
  testsupport::LogCapture logs(log::INFO);
  const ts::Ts before = ts::Now();
  auto sender = NewSender("qx-cassa-query 1.0.0 2024-05-01 0123456789abcdef0123456789abcdef01234567");
  // This first check-in carries an empty task list, which is checked on the raw body below.
  sender->Send(kHost);  // no task recorded yet
  tasks_.Update("SampleMetrics", kOK, "");
  tasks_.Update("Pcap", kError, "ev-9");
  sender->Send(kHost);
  const ts::Ts after = ts::Now();

  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target, "/api/v2/hosts/" + std::to_string(kHost) + "/agents/qx-cassa-query/checkin");
  EXPECT_NE(reqs[0].GunzippedBody().find(R"("tasks":[])"), std::string::npos) << reqs[0].GunzippedBody();
  nlohmann::json b = Body(1);
  EXPECT_EQ(b["pid"], ::getpid());
  EXPECT_EQ(b["version"], "1.0.0");
  EXPECT_EQ(b["sha"], "0123456789abcdef0123456789abcdef01234567");
  // started lies between the clock reading taken before the Sender was made and ts. ts is no later
  // than the reading after the last send.
  EXPECT_GE(b["started"].get<uint32_t>(), before);
  EXPECT_LE(b["started"].get<uint32_t>(), b["ts"].get<uint32_t>());
  EXPECT_LE(b["ts"].get<uint32_t>(), after);
  std::map<std::string, std::pair<std::string, std::string>> tasks;
  for (const auto& t : b["tasks"]) tasks[t["name"]] = {t["status"], t["event"]};
  const std::map<std::string, std::pair<std::string, std::string>> want = {{"SampleMetrics", {"OK", ""}},
                                                                           {"Pcap", {"Error", "ev-9"}}};
  EXPECT_EQ(tasks, want);
  // Each Send logs one INFO line, so the capture counts two lines with this prefix.
  EXPECT_EQ(logs.Count("[INFO] pid["), 2);
  EXPECT_TRUE(logs.HasLine("INFO", "checkin OK"));
}

TEST_F(CheckinSendTest, FailedCheckInsAreLoggedAndNotRetried) {
  testsupport::LogCapture logs(log::INFO);
  auto sender = NewSender();
  // 204 comes with a response that is not 200, so it takes the http-status branch; the status text
  // already repeats the code.
  server_.Reply(Status(204, "No Content"));
  sender->Send(kHost);
  EXPECT_TRUE(logs.HasLine("INFO", "checkin failed with http status 204 204 No Content"));
  server_.Reply(Status(500, "Internal Server Error"));
  sender->Send(kHost);
  // A 500 reaches Send as an error, so it is logged at WARN through the first branch.
  EXPECT_TRUE(logs.HasLine("WARN", "checkin failed: HTTP Status Code: 500 Internal Server Error"));
  EXPECT_EQ(server_.RequestCount(), 2u);
  EXPECT_FALSE(logs.Has("checkin OK"));
}

TEST_F(CheckinSendTest, DryRunCheckInsStayLocal) {
  testsupport::LogCapture logs(log::INFO);
  // With a read-only client, Send sees neither an error nor a non-200 response. It logs checkin OK
  // even though no request reaches the server.
  client_->SetReadOnly(true);
  NewSender()->Send(kHost);
  EXPECT_TRUE(logs.HasLine("INFO", "checkin OK"));
  EXPECT_EQ(server_.RequestCount(), 0u);
}

TEST_F(CheckinSendTest, CheckInsWithoutAClientAreAProgrammingError) {
  EXPECT_THROW(Sender(tasks_, "qx-cassa-query", "1.0.0", "stamp", nullptr), rt::Fault);
}

TEST(CheckinSha, RevisionAfterTheLastBlank) {
  struct Case {
    const char* stamp;
    const char* want;
  };
  const Case cases[] = {
      {"qx 1.0.0 0123456789abcdef0123456789abcdef01234567", "0123456789abcdef0123456789abcdef01234567"},
      {"a b c", "c"},
      {"nospace", ""},
      {" leading", ""},
      {"trailing ", ""},
      {"", ""},
  };
  // For "trailing " the last blank is the final character, so the text after it is empty; "" has
  // no blank at all.
  for (const auto& c : cases) EXPECT_EQ(ShaOf(c.stamp), c.want) << c.stamp;
}

TEST_F(CheckinSendTest, LoopChecksInAtTheFirstTickThenAtTheHostsSecondOfEachMinute) {
  testsupport::LogCapture logs(log::DEBUG);
  auto sender = NewSender();
  // 12:00:10 UTC on some day; the host's second in the next two minutes.
  const ts::Ts t0 = 1700006400 + 10;
  // t0 is 10 s into its minute, so m1 is the next whole minute, the one SendLoop aims at after the
  // first check-in; m2 is the minute after that.
  const ts::Ts m1 = t0 - 10 + 60, m2 = m1 + 60;
  const ts::Ts due1 = ts::RandomlyWithin(m1, 60, static_cast<uint32_t>(kHost));
  const ts::Ts due2 = ts::RandomlyWithin(m2, 60, static_cast<uint32_t>(kHost));
  // With different offsets, a loop that kept due1's offset for the next minute would send at the
  // wrong second and fail the count checks.
  ASSERT_NE(due1 - m1, due2 - m2) << "pick a host whose seconds differ";

  rt::ManualClock clock(ts::Time(t0));
  rt::Chan<rt::WallTime> ticks(0);  // each send returns once the loop has taken the tick
  std::thread loop([&] { sender->SendLoop(kHost, ticks, clock); });
  auto tick = [&](ts::Ts t) { ASSERT_TRUE(ticks.send(ts::Time(t))); };

  tick(t0);  // the first tick always sends; the loop reads the clock after it
  ASSERT_TRUE(server_.WaitForRequests(1));
  // Every tick before due1 is taken and skipped, so the request count stays at one.
  for (ts::Ts t = t0 + 1; t < due1; ++t) tick(t);
  EXPECT_EQ(server_.RequestCount(), 1u);
  // The clock moves to due1 before its tick, so the next due second is worked out from due1 and
  // not from t0.
  clock.Set(ts::Time(due1));
  tick(due1);
  ASSERT_TRUE(server_.WaitForRequests(2));
  for (ts::Ts t = due1 + 1; t < due2; ++t) tick(t);
  EXPECT_EQ(server_.RequestCount(), 2u);
  clock.Set(ts::Time(due2));
  tick(due2);
  ASSERT_TRUE(server_.WaitForRequests(3));
  // Closing the channel makes recv return nothing, which ends SendLoop and lets join return.
  ticks.close();
  loop.join();
  EXPECT_EQ(server_.RequestCount(), 3u);
  // One debug line per check-in, three in all.
  EXPECT_EQ(logs.Count("\tCheckin done! Go again at "), 3);
}

TEST_F(CheckinSendTest, LoopOnAWholeMinuteKeepsThatMinute) {
  auto sender = NewSender();
  const ts::Ts m = 1700006400;  // a whole minute
  const ts::Ts due = ts::RandomlyWithin(m, 60, static_cast<uint32_t>(kHost));
  // A due after m leaves the ticks m+1 to due-1 to be skipped, which shows that the loop waits
  // within this minute.
  ASSERT_GT(due, m) << "pick a host whose second in this minute is not its first";
  rt::ManualClock clock(ts::Time(m));
  rt::Chan<rt::WallTime> ticks(0);
  std::thread loop([&] { sender->SendLoop(kHost, ticks, clock); });
  // The clock reads m, a whole minute, so SendLoop keeps m instead of rounding up to m+60.
  ASSERT_TRUE(ticks.send(ts::Time(m)));
  ASSERT_TRUE(server_.WaitForRequests(1));
  for (ts::Ts t = m + 1; t < due; ++t) ASSERT_TRUE(ticks.send(ts::Time(t)));
  EXPECT_EQ(server_.RequestCount(), 1u);
  ASSERT_TRUE(ticks.send(ts::Time(due)));  // due within the same minute, not the next
  ASSERT_TRUE(server_.WaitForRequests(2));
  ticks.close();
  loop.join();
  EXPECT_EQ(server_.RequestCount(), 2u);
}

TEST_F(CheckinSendTest, StartupAndShutdownEvents) {
  testsupport::LogCapture logs(log::INFO);
  SendStartupEvent(*client_, kHost, "qx-cassa-query", "1.0.0");
  SendShutdownEvent(*client_, kHost, "qx-cassa-query 1.0.0 stopped: signal received (terminated)");
  ASSERT_EQ(server_.RequestCount(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    nlohmann::json e = Body(i);
    EXPECT_EQ(server_.Requests()[i].target, "/api/v2/events");
    EXPECT_EQ(e["host"], kHost);
    EXPECT_EQ(e["level"], "info");
    EXPECT_EQ(e["uuid"].get<std::string>().size(), 32u);
    EXPECT_EQ(e["digest"], "0");
    EXPECT_FALSE(e.contains("category"));
    EXPECT_LE(e["start"].get<uint32_t>(), ts::Now());
  }
  EXPECT_EQ(Body(0)["type"], "Agent Startup");
  EXPECT_EQ(Body(0)["message"], "qx-cassa-query starting version 1.0.0");
  EXPECT_EQ(Body(1)["type"], "Agent Shutdown");
  EXPECT_EQ(Body(1)["message"], "qx-cassa-query 1.0.0 stopped: signal received (terminated)");
  EXPECT_NE(Body(0)["uuid"], Body(1)["uuid"]);
  EXPECT_TRUE(logs.HasLine("INFO", "sent agent startup event to API"));
  EXPECT_TRUE(logs.HasLine("INFO", "sending shutdown event"));

  // One queued 500 reply for each call, so both events fail.
  server_.Reply(Status(500, "Internal Server Error"));
  server_.Reply(Status(500, "Internal Server Error"));
  SendStartupEvent(*client_, kHost, "qx-cassa-query", "1.0.0");
  SendShutdownEvent(*client_, kHost, "bye");
  EXPECT_TRUE(logs.HasLine("INFO", "could not send agent startup event to API"));
  EXPECT_FALSE(logs.Has("could not send agent startup event to API:"));  // the error is not logged
  EXPECT_TRUE(logs.HasLine("INFO", "could not send shutdown event: HTTP Status Code: 500 Internal Server Error"));
  EXPECT_EQ(server_.RequestCount(), 4u);  // no retry
}

TEST_F(CheckinSendTest, NoTrafficEventMarksPcapAndChecksIn) {
  auto sender = NewSender();
  // The event is sent first and then the check-in, so there are two requests in that order.
  sender->SendNoTrafficEvent(*client_, kHost, "qx-cassa-query");
  ASSERT_EQ(server_.RequestCount(), 2u);
  nlohmann::json e = Body(0);
  EXPECT_EQ(e["type"], "No TCP Captured");
  EXPECT_EQ(e["message"], "qx-cassa-query has not sniffed traffic for the past 61 minutes; restarting");
  nlohmann::json ci = Body(1);
  // Only Pcap appears because the fixture's table had no other entry.
  ASSERT_EQ(ci["tasks"].size(), 1u);
  EXPECT_EQ(ci["tasks"][0]["name"], "Pcap");
  EXPECT_EQ(ci["tasks"][0]["status"], "Error");
  EXPECT_EQ(ci["tasks"][0]["event"], e["uuid"]);

  // An event that did not go out leaves no id behind.
  server_.Reply(Status(503, "Service Unavailable"));
  // Only the event request gets the 503. The check-in after it goes through and shows Pcap with an
  // empty event.
  sender->SendNoTrafficEvent(*client_, kHost, "qx-cassa-query");
  ASSERT_EQ(server_.RequestCount(), 4u);
  EXPECT_EQ(Body(3)["tasks"][0]["event"], "");
}

}  // namespace
}  // namespace qx::checkin
