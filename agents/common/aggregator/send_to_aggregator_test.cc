#include "agents/common/aggregator/send_to_aggregator.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <optional>
#include <thread>

#include "agents/checkin/checkin.h"
#include "agents/common/aggregator/wire/testing/aggregator_test_util.h"
#include "core/runtime/exit.h"
#include "core/runtime/task.h"
#include "tests/support/aggregator_listener.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace qx::common::aggregator_task {
namespace {

using qx::aggregator_wire::testing::RecordingLogger;
using qx::testsupport::TempDir;
using testsupport::AggregatorListener;
using testsupport::LogCapture;

// Runs the probe on a task of its own and moves the manual clock by one
// retry interval whenever the probe sleeps, until it answers.
struct ProbeRun {
  std::optional<std::string> uri;
  rt::Duration waited{};
};
// `endsAfter`: the run is over (the probe's `ending`) once that much time has
// passed; never when absent.
ProbeRun RunProbe(const std::vector<std::string>& uris, bool bin, std::optional<rt::Duration> endsAfter = {}) {
  rt::ManualClock clock;
  const rt::WallTime start = clock.Now();
  std::atomic<bool> done{false};
  ProbeRun r;
  std::function<bool()> ending;
  if (endsAfter) ending = [&clock, start, after = *endsAfter] { return clock.Now() - start >= after; };
  std::thread t([&] {
    r.uri = ProbeAggregatorURIs(uris, bin, clock, ending);
    done = true;
  });
  while (!done) {
    if (clock.Sleepers() > 0) {
      clock.Advance(kProbeRetry);
    } else {
      std::this_thread::yield();
    }
  }
  t.join();
  r.waited = clock.Now() - start;
  return r;
}

TEST(Probe, FallsBackFromAnAbsentUnixPathToUdp) {
  LogCapture logs(log::INFO);
  TempDir dir;
  auto udp = AggregatorListener::Udp(AggregatorListener::Format::kText);
  const std::string absent = dir.Path("ipc.gob");
  const ProbeRun r = RunProbe({absent, udp->Address()}, true);
  ASSERT_EQ(r.uri, udp->Address());
  // Retries every 300 ms while less than 4 s have passed: tries at 0 .. 3.9 s
  // and a last one at 4.2 s.
  EXPECT_EQ(r.waited, std::chrono::milliseconds(4200));
  EXPECT_TRUE(logs.HasLine("INFO", "Ignoring aggregator URI " + absent + ": UnixClient.Write: cannot connect"));
  EXPECT_TRUE(logs.HasLine("INFO", "Using aggregator URI " + udp->Address()));
  EXPECT_EQ(udp->WaitDatagrams(1), std::vector<std::string>{""});  // the one empty probe datagram
}

TEST(Probe, Cases) {
  TempDir dir;
  auto udp = AggregatorListener::Udp(AggregatorListener::Format::kText);
  auto unixL = AggregatorListener::Unix(dir.Path("up.sock"));
  const std::string absent1 = dir.Path("a1"), absent2 = dir.Path("a2");
  const std::string tooLong = "/" + std::string(200, 'p');
  struct Case {
    const char* what;
    std::vector<std::string> uris;
    bool bin;
    std::optional<std::string> want;
    rt::Duration waited;
    std::vector<std::string> ignored;  // texts after "Ignoring aggregator URI "
    std::optional<rt::Duration> endsAfter = {};
  };
  const Case cases[] = {
      {"a listening unix socket is taken at once", {unixL->Address(), udp->Address()}, true, unixL->Address(), {}, {}},
      {"the budget is shared: a later entry gets one try",
       {absent1, absent2, udp->Address()},
       true,
       udp->Address(),
       std::chrono::milliseconds(4200),
       {absent1 + ": UnixClient.Write: cannot connect", absent2 + ": UnixClient.Write: cannot connect"}},
      {"text refuses a unix path without trying it",
       {unixL->Address(), udp->Address()},
       false,
       udp->Address(),
       {},
       {unixL->Address() + ": plain over unix socket not yet supported"}},
      {"a path too long for a socket address fails, never cut",
       {tooLong, udp->Address()},
       true,
       udp->Address(),
       std::chrono::milliseconds(4200),
       {tooLong + ": unix socket path of 201 bytes does not fit"}},
      {"nothing works", {"no-port", absent1}, true, std::nullopt, std::chrono::milliseconds(4200),
       {"no-port: address no-port: missing port in address", absent1 + ": UnixClient.Write: cannot connect"}},
      {"a run already over tries each entry once",
       {absent1, "no-port", udp->Address()},
       true,
       udp->Address(),
       {},
       {absent1 + ": UnixClient.Write: cannot connect", "no-port: address no-port: missing port in address"},
       rt::Duration::zero()},
      {"a run that ends while an entry is retried stops retrying it",
       {absent1, udp->Address()},
       true,
       udp->Address(),
       std::chrono::milliseconds(900),
       {absent1 + ": UnixClient.Write: cannot connect"},
       std::chrono::milliseconds(800)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture logs(log::INFO);
    const ProbeRun r = RunProbe(c.uris, c.bin, c.endsAfter);
    EXPECT_EQ(r.uri, c.want);
    EXPECT_EQ(r.waited, c.waited);
    EXPECT_EQ(logs.Count("Ignoring aggregator URI"), static_cast<int>(c.ignored.size()));
    for (const auto& i : c.ignored) EXPECT_TRUE(logs.HasLine("INFO", "Ignoring aggregator URI " + i)) << i;
  }
}

TEST(SendToAggregator, ProbesSendsAndReportsItsEnd) {
  LogCapture logs(log::INFO);
  checkin::Table checkins;
  TempDir dir;
  auto l = AggregatorListener::Unix(dir.Path("agg"));
  auto stats = rt::MakeChan<telemetry::Sample>(400);
  auto quit = rt::MakeChan<int>(0);
  RecordingLogger out;
  std::thread t([&] { SendToAggregator({l->Address()}, true, stats, quit, checkins, rt::RealClock(), out); });
  telemetry::Sample s;
  s.Host = 9;
  s.Timestamp = 1700000000;
  s.Put("agents.qx_cassa_query.x", 3, 'g');
  stats->send(s);
  ASSERT_EQ(l->WaitPoints(1).size(), 1u);
  EXPECT_EQ(checkins.Get(kCheckinName), "Started");
  stats->close();
  EXPECT_EQ(quit->recv(), 1);
  t.join();
  EXPECT_EQ(checkins.Get(kCheckinName), "ExitedOK");
  EXPECT_TRUE(logs.HasLine("INFO", "Using aggregator URI " + l->Address()));
  const auto pts = l->Points();
  ASSERT_EQ(pts.size(), 1u);
  EXPECT_EQ(pts[0].Name, "agents.qx_cassa_query.x");
  EXPECT_EQ(pts[0].Host, 9u);
  EXPECT_TRUE(out.Lines().empty());
}

TEST(SendToAggregator, NoUsableEntryEndsTheProcess) {
  LogCapture logs(log::INFO);
  auto status = std::make_shared<std::atomic<int>>(-1);
  rt::SetExitFuncForTest([status](int s) { *status = s; });
  auto clock = std::make_shared<rt::ManualClock>();
  auto stats = rt::MakeChan<telemetry::Sample>(1);
  // The task stays parked in the exit, as it would until the process ended.
  auto checkins = std::make_shared<checkin::Table>();
  rt::Go("aggr-fatal",
         [clock, stats, checkins] { SendToAggregator({"no-port"}, true, stats, nullptr, *checkins, *clock); });
  while (rt::ExitCallsParkedForTest() < 1) {
    if (clock->Sleepers() > 0) {
      clock->Advance(kProbeRetry);
    } else {
      std::this_thread::yield();
    }
  }
  EXPECT_EQ(status->load(), 1);
  EXPECT_TRUE(logs.HasLine("FATAL", "No valid aggregator URIs"));
  EXPECT_TRUE(logs.HasLine("INFO", "Ignoring aggregator URI no-port: "));
}

TEST(SendToAggregator, TextFormat) {
  LogCapture logs(log::INFO);
  auto udp = AggregatorListener::Udp(AggregatorListener::Format::kText);
  auto stats = rt::MakeChan<telemetry::Sample>(400);
  auto quit = rt::MakeChan<int>(0);
  RecordingLogger out;
  checkin::Table checkins;
  std::thread t([&] { SendToAggregator({udp->Address()}, false, stats, quit, checkins, rt::RealClock(), out); });
  telemetry::Sample s;
  s.Put("a.b", 1, 'c');
  stats->send(s);
  stats->close();
  EXPECT_EQ(quit->recv(), 1);
  t.join();
  EXPECT_EQ(udp->WaitDatagrams(2), (std::vector<std::string>{"", "a.b 1 c\n"}));
}

// A run shorter than the probe's budget: its batches wait in the closed
// queue while the first entry fails. The probe gives the entries one try
// each and the batches go to the next one, without waiting on the clock
// (which this test never moves).
TEST(SendToAggregator, RunOverBeforeTheProbeEndsSendsItsBatchesToTheNextEntry) {
  LogCapture logs(log::INFO);
  auto udp = AggregatorListener::Udp(AggregatorListener::Format::kText);
  auto clock = std::make_shared<rt::ManualClock>();
  auto stats = rt::MakeChan<telemetry::Sample>(400);
  for (int i = 0; i < 3; ++i) {
    telemetry::Sample s;
    s.Put("a.b", i, 'g');
    ASSERT_TRUE(stats->send(s));
  }
  stats->close();
  auto quit = rt::MakeChan<int>(1);
  auto out = std::make_shared<RecordingLogger>();
  auto done = rt::MakeChan<rt::Unit>(0);
  auto checkins = std::make_shared<checkin::Table>();
  rt::Go("aggr-short-run", [=, addr = udp->Address()] {
    SendToAggregator({"no-port", addr}, false, stats, quit, *checkins, *clock, *out);
    done->close();
  });
  EXPECT_EQ(quit->recv_for(std::chrono::seconds(30)), 1) << "the probe waited on the clock";
  // A probe that waits anyway is let go, so that the test ends.
  while (!done->closed()) {
    if (clock->Sleepers() > 0) clock->Advance(kProbeRetry);
    std::this_thread::yield();
  }
  EXPECT_EQ(udp->WaitDatagrams(4), (std::vector<std::string>{"", "a.b 0 g\n", "a.b 1 g\n", "a.b 2 g\n"}));
  EXPECT_TRUE(logs.HasLine("INFO", "Ignoring aggregator URI no-port: "));
}

// Producers never wait on the queue of batches: a full queue drops its
// oldest batch, counts it and warns, at most once a minute.
TEST(NewStatsQueue, FullQueueDropsTheOldestBatchCountsAndWarnsOnceAMinute) {
  LogCapture logs(log::WARN);
  rt::ManualClock clock;
  auto stats = NewStatsQueue(2, clock);
  auto put = [&](int ts) {
    telemetry::Sample s;
    s.Timestamp = static_cast<ts::Ts>(ts);
    ASSERT_TRUE(stats->send(s));
  };
  auto warnings = [&] { return logs.Count("metrics queue to the aggregator is full: dropped the oldest batch"); };
  struct Step {
    rt::Duration advance;  // before the put
    uint64_t dropped;      // after it
    int warnings;          // so far
    const char* last;      // the text of the latest warning, when one is new
  };
  const Step steps[] = {
      {{}, 0, 0, nullptr},
      {{}, 0, 0, nullptr},
      {{}, 1, 1, "(1 dropped so far)"},
      {std::chrono::seconds(30), 2, 1, nullptr},
      {std::chrono::seconds(30), 3, 1, nullptr},  // exactly a minute after the first: still quiet
      {std::chrono::seconds(1), 4, 2, "(4 dropped so far)"},
      {{}, 5, 2, nullptr},
  };
  int ts = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(ts);
    clock.Advance(step.advance);
    put(++ts);
    EXPECT_EQ(stats->dropped(), step.dropped);
    EXPECT_EQ(warnings(), step.warnings);
    if (step.last != nullptr) {
      EXPECT_NE(logs.Lines().back().find(std::string("[WARN] ")), std::string::npos) << logs.Lines().back();
      EXPECT_NE(logs.Lines().back().find(step.last), std::string::npos) << logs.Lines().back();
    }
  }
  // The newest batches wait, in order.
  stats->close();
  std::vector<uint32_t> left;
  while (auto s = stats->recv()) left.push_back(s->Timestamp);
  EXPECT_EQ(left, (std::vector<uint32_t>{6, 7}));
}

TEST(DrainSamples, EmptiesTheQueueUntilItCloses) {
  auto stats = rt::MakeChan<telemetry::Sample>(2);
  std::thread t([&] { DrainSamples(stats); });
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(stats->send(telemetry::Sample{}));
  stats->close();
  t.join();
  EXPECT_EQ(stats->len(), 0u);
}

// The senders' lines carry the level part every other line has: ERROR
// with the process id at the default level, without it below INFO, and
// nothing below ERROR.
TEST(StdLogger, WritesAtErrorWithTheLevelPart) {
  {
    testsupport::LogCapture logs(log::INFO);
    StdLogger().Printf("error sending gob (%d obs %d bytes) to aggregator: sent %d bytes- %v", 3, 46, 0,
                       "write unix ->/run/a.sock: broken pipe");
    StdLogger().Println("a", 1, "b");
    const auto lines = logs.Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(logs.HasLine("ERROR", "error sending gob (3 obs 46 bytes) to aggregator: sent 0 bytes- write unix "
                                      "->/run/a.sock: broken pipe\n"))
        << lines[0];
    EXPECT_NE(lines[0].find("[ERROR] pid[" + std::to_string(getpid()) + "] error sending gob"), std::string::npos);
    EXPECT_NE(lines[1].find("[ERROR] pid["), std::string::npos) << lines[1];
    EXPECT_NE(lines[1].find("a 1 b\n"), std::string::npos) << lines[1];
    EXPECT_EQ(lines[1].find("\n\n"), std::string::npos);
  }
  {
    testsupport::LogCapture logs(log::ERROR);
    StdLogger().Print("skipped");
    ASSERT_EQ(logs.Lines().size(), 1u);
    EXPECT_NE(logs.Lines()[0].find("[ERROR] skipped\n"), std::string::npos) << logs.Lines()[0];
  }
  testsupport::LogCapture logs(log::FATAL);
  StdLogger().Print("not written");
  EXPECT_TRUE(logs.Lines().empty());
}

TEST(StdLogger, FatalFormsWriteAtFatalAndExit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(StdLogger().Fatalln("unable to create client for", "/x", ":", "why"), ::testing::ExitedWithCode(1),
              "\\[FATAL\\] pid\\[[0-9]+\\] unable to create client for /x : why\n$");
}

// A fatal line ends the process: with the log elsewhere it also reaches
// standard error, still without a level.
TEST(StdLogger, FatalLineReachesStandardErrorAndExitsWithOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        testsupport::LogCapture logs(log::INFO);
        StdLogger().Fatalln("unable to create client for", "/run/x.sock", ":", "refused");
      },
      ::testing::ExitedWithCode(1), "^[0-9/]+ [0-9:]+ \\[FATAL\\] pid\\[[0-9]+\\] unable to create client for /run/x.sock : refused\n$");
}

}  // namespace
}  // namespace qx::common::aggregator_task
