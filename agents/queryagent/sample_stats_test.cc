#include "agents/queryagent/sample_stats.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <mutex>
#include <sstream>
#include <thread>
#include <typeinfo>

#include "agents/checkin/checkin.h"
#include "agents/queryagent/filter/eligible/eligible.h"
#include "agents/queryagent/filter/limit/limit.h"
#include "agents/queryagent/filter/long_running/long_running.h"
#include "agents/queryagent/filter/pattern/pattern.h"
#include "agents/queryagent/filter/probability/probability.h"
#include "agents/queryagent/filter/query_error/query_error.h"
#include "agents/queryagent/queries/digest_queue.h"
#include "agents/queryagent/testing/metrics_test_util.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace qx::queryagent {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testutil::FakeEvent;
using S = SampleDigestState;

rt::WallTime At(int64_t s, int64_t ns = 0) {
  return rt::WallTime(std::chrono::duration_cast<rt::WallTime::duration>(seconds(s) + std::chrono::nanoseconds(ns)));
}

// Records the digests it is asked to send.
struct FakeApi : queries::ApiClient {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::vector<api_client::Query>> calls;
  api_client::Reply BulkCreate(const std::vector<api_client::Query>& q) override {
    std::lock_guard<std::mutex> lk(mu);
    calls.push_back(q);
    cv.notify_all();
    return {};
  }
  std::vector<std::vector<api_client::Query>> AwaitCalls(size_t n) {
    std::unique_lock<std::mutex> lk(mu);
    cv.wait(lk, [&] { return calls.size() >= n; });
    return calls;
  }
};

FakeEvent Event(uint64_t id, std::string text = "SELECT * FROM ks.t WHERE a = 1") {
  FakeEvent e;
  e.id = id;
  e.digest = "select * from ks.t where a = ?";
  e.text = std::move(text);
  e.duration = milliseconds(250);
  e.timestamp = At(1700000000, 250000000);
  return e;
}

// The sampling loop over a list of events, run on the test's thread, with a
// digest queue whose sender is never ticked.
struct Harness {
  rt::ManualClock clock{At(1700000100)};
  std::shared_ptr<FakeApi> api = std::make_shared<FakeApi>();
  rt::ChanPtr<rt::WallTime> ticks = rt::MakeChan<rt::WallTime>(1);
  checkin::Table checkins;
  std::shared_ptr<queries::DigestQueue> dq;
  rt::Chan<api_client::QuerySample> samples;
  rt::Chan<SampleDigestState> states{100000};
  SampleSettings settings;

  explicit Harness(int64_t digestQueueSize = 500, size_t sampleQueueSize = kSampleQueueSize)
      : samples(sampleQueueSize) {
    dq = queries::NewDigestQueue(digestQueueSize, 5000, 0, api, ticks, checkins);
    settings.hostID = 77;
    settings.clock = &clock;
    settings.rand = [] { return 0.0; };  // the probability filter samples only when certain
  }
  ~Harness() {
    ticks->close();
    dq->SenderDone()->recv();
  }

  void Run(const std::vector<FakeEvent>& events, bool sampling = true) {
    query::QueryEventChan in(events.size() + 1);
    for (const auto& e : events) in.send(testutil::Share(e));
    in.close();
    SampleStats(in, *dq, sampling ? &samples : nullptr, states, settings);
  }
  std::vector<S> States() {
    std::vector<S> out;
    std::optional<S> s;
    while (states.try_recv(s) == rt::RecvStatus::kOk) out.push_back(*s);
    return out;
  }
  std::vector<api_client::QuerySample> Samples() {
    std::vector<api_client::QuerySample> out;
    std::optional<api_client::QuerySample> s;
    while (samples.try_recv(s) == rt::RecvStatus::kOk) out.push_back(std::move(*s));
    return out;
  }
};

// The reports of many batches of events, through a report queue smaller
// than a batch with the self-telemetry's stand-in taking them as they come:
// every report arrives, in the order of the events, whether the events end
// before, at or after a batch boundary.
TEST(SampleStats, ReportsOfEveryBatchArriveInOrder) {
  for (size_t n : {size_t{1}, kSampleStatsBatch - 1, kSampleStatsBatch, kSampleStatsBatch + 1, size_t{600}}) {
    SCOPED_TRACE(n);
    constexpr int64_t kDigestQueue = 500;
    rt::ManualClock clock{At(1700000100)};
    auto api = std::make_shared<FakeApi>();
    auto ticks = rt::MakeChan<rt::WallTime>(1);
    checkin::Table checkins;
    auto dq = queries::NewDigestQueue(kDigestQueue, 5000, 0, api, ticks, checkins);
    rt::Chan<SampleDigestState> states(7);
    std::vector<S> got;
    std::thread tracker([&] {
      while (auto s = states.recv()) got.push_back(*s);
    });
    query::QueryEventChan in(n);
    std::thread producer([&] {
      for (size_t i = 0; i < n; ++i) in.send(testutil::Share(Event(1000 + i)));
      in.close();
    });
    SampleSettings settings;
    settings.clock = &clock;
    SampleStats(in, *dq, nullptr, states, settings);
    producer.join();
    states.close();
    tracker.join();
    std::vector<S> want(std::min<size_t>(n, kDigestQueue), S::kDigestSent);
    want.resize(n, S::kDigestDiscarded);
    EXPECT_EQ(got, want);
    ticks->close();
    dq->SenderDone()->recv();
  }
}

TEST(SampleStats, SampleCarriesTheEvent) {
  Harness h;
  FakeEvent plain = Event(0xabc);
  plain.db = "ks";
  plain.user = "alice";
  plain.origin = "10.0.0.1:5555";
  plain.timestamp = At(1488449045, 900000000);
  FakeEvent failed = Event(0xdef, "SELECT * FROM nowhere");
  failed.duration = milliseconds(1500);
  failed.error = "8704";
  failed.warnings = 2;
  h.Run({plain, failed});

  EXPECT_EQ(h.States(),
            (std::vector<S>{S::kDigestSent, S::kSampleSent, S::kDigestSent, S::kSampleImportant, S::kSampleSent}));
  auto got = h.Samples();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Query, 0xabcu);
  EXPECT_EQ(got[0].Database, "ks");
  EXPECT_EQ(got[0].User, "alice");
  EXPECT_EQ(got[0].Origin, "10.0.0.1:5555");
  EXPECT_EQ(got[0].ApplicationName, "");
  EXPECT_EQ(got[0].Host, 77u);
  EXPECT_EQ(got[0].Ts, 1488449045u);
  EXPECT_DOUBLE_EQ(got[0].Latency, 0.25);
  EXPECT_EQ(got[0].Text, "SELECT * FROM ks.t WHERE a = 1");
  EXPECT_FALSE(got[0].Truncated);
  EXPECT_EQ(got[0].SampleError, "");
  EXPECT_EQ(got[0].SampleWarnings, 0u);
  EXPECT_EQ(got[0].ConnectionId, "");
  EXPECT_EQ(got[1].Query, 0xdefu);
  EXPECT_DOUBLE_EQ(got[1].Latency, 1.5);
  EXPECT_EQ(got[1].SampleError, "8704");
  EXPECT_EQ(got[1].SampleWarnings, 2u);
  EXPECT_EQ(h.dq->String(), "queue[500]:2 lru[2]:{2748 3567}");
}

TEST(SampleStats, TextsAreCutToTheirLimit) {
  testsupport::LogCapture logs;
  Harness h;
  const std::string text(5000, 'x');
  FakeEvent plain = Event(1, text);
  FakeEvent important = Event(2, text);
  important.error = "1";
  FakeEvent huge = Event(3, std::string(20000, 'y'));
  huge.error = "1";
  h.Run({plain, important, huge});
  auto got = h.Samples();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].Text, std::string(4096, 'x'));
  EXPECT_TRUE(got[0].Truncated);
  EXPECT_EQ(got[1].Text, text);
  EXPECT_FALSE(got[1].Truncated);
  EXPECT_EQ(got[2].Text, std::string(16384, 'y'));
  EXPECT_TRUE(got[2].Truncated);
  EXPECT_TRUE(logs.HasLine("DEBUG", "Sample text for query 0000000000000001/query is too long, truncating sample."));
  EXPECT_TRUE(logs.HasLine("DEBUG", "capturing sample for 0000000000000002/query"));
  EXPECT_TRUE(
      logs.HasLine("DEBUG", "Sample text for important query 0000000000000003/query is too long, truncating sample."));
}

TEST(SampleStats, ZeroLimitsKeepTheWholeText) {
  Harness h;
  h.settings.maxSampleLength = 0;
  h.settings.maxImportantSampleLength = 0;
  FakeEvent important = Event(2, std::string(20000, 'y'));
  important.error = "1";
  h.Run({Event(1, std::string(5000, 'x')), important});
  auto got = h.Samples();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Text.size(), 5000u);
  EXPECT_EQ(got[1].Text.size(), 20000u);
  EXPECT_FALSE(got[0].Truncated || got[1].Truncated);
}

// The cut falls inside the password literal of the raw text: masking first
// leaves no part of the password.
TEST(SampleStats, PasswordsAreMaskedBeforeTheCut) {
  Harness h;
  h.settings.maxSampleLength = 35;
  h.Run({Event(1, "ALTER ROLE r WITH PASSWORD = 'supersecretpassword'")});
  auto got = h.Samples();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Text, "ALTER ROLE r WITH PASSWORD = '*****");  // not ... = 'super
  EXPECT_TRUE(got[0].Truncated);
}

TEST(SampleStats, DisabledSamplingStillQueuesAndLogsDigests) {
  qx::testsupport::TempDir dir("qx-sample-stats");
  const std::string path = dir.Path("q.csv");
  Harness h(1);
  h.settings.queryLog = OpenQueryLog(path, 4096).value();
  FakeEvent prepare = Event(1);
  prepare.action = "prepare";
  h.Run({prepare, Event(2), Event(1), Event(2)}, /*sampling=*/false);
  EXPECT_EQ(h.States(), (std::vector<S>{S::kDigestSent, S::kDigestDiscarded, S::kDigestDiscarded}));
  h.settings.queryLog->Close();
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  const std::string rows = ss.str();
  EXPECT_NE(rows.find(",1,select * from ks.t where a = ?,SELECT * FROM ks.t WHERE a = 1\n"), std::string::npos);
  EXPECT_EQ(rows.find(",2,"), std::string::npos);
  EXPECT_EQ(std::count(rows.begin(), rows.end(), '\n'), 1);
}

TEST(SampleStats, DryRunQueuesNoDigestButStillSamples) {
  qx::testsupport::TempDir dir("qx-sample-stats-dry");
  const std::string path = dir.Path("q.csv");
  Harness h;
  h.settings.dryRun = true;
  h.settings.queryLog = OpenQueryLog(path, 4096).value();
  h.Run({Event(1), Event(2)});
  EXPECT_EQ(h.States(), (std::vector<S>{S::kSampleSent, S::kSampleSent}));
  EXPECT_EQ(h.Samples().size(), 2u);
  EXPECT_EQ(h.dq->String(), "queue[500]:0 lru[0]:{}");
  h.settings.queryLog->Close();
  EXPECT_EQ(std::filesystem::file_size(path), 0u);
}

TEST(SampleStats, EventsWithoutDigestOrBlacklistedOnes) {
  Harness h;
  FakeEvent noDigest = Event(1);
  noDigest.digest.clear();
  FakeEvent blacklisted = Event(2);
  blacklisted.blacklisted = true;
  blacklisted.error = "1";
  h.Run({noDigest, blacklisted});
  EXPECT_EQ(h.States(), (std::vector<S>{S::kSampleSent}));
  auto got = h.Samples();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Query, 1u);
}

// An audited event that the pattern filter drops: important, audit and
// dropped, no sample. An audit sample that passes: 6, 3, 2 and 0.
TEST(SampleStats, ReportsOfAuditedEvents) {
  {
    Harness h;
    h.settings.sampleFilters = MakeSampleFilters({.auditPattern = "secret", .blacklistPattern = "secret"}).value();
    h.Run({Event(1, "SELECT secret FROM t")});
    EXPECT_EQ(h.States(), (std::vector<S>{S::kDigestSent, S::kSampleImportant, S::kSampleAudit, S::kSampleDropped}));
    EXPECT_TRUE(h.Samples().empty());
  }
  {
    Harness h;
    h.settings.sampleFilters = MakeSampleFilters({.auditPattern = "secret"}).value();
    h.Run({Event(1, "SELECT secret FROM t"), Event(1, "SELECT secret FROM t")});
    // The second is the same family in the same second: rate-limited, but
    // the probability filter still samples it: the family is new to it.
    EXPECT_EQ(h.States(), (std::vector<S>{S::kDigestSent, S::kSampleImportant, S::kSampleAudit, S::kSampleSent,
                                          S::kSampleImportant, S::kSampleAudit, S::kSampleRateLimited}));
    EXPECT_EQ(h.Samples().size(), 1u);
  }
}

TEST(SampleStats, PrepareIsDroppedAndZeroIdIsNotSampled) {
  Harness h;
  FakeEvent prepare = Event(1);
  prepare.action = "prepare";
  FakeEvent zero = Event(0);
  zero.error = "1";
  h.Run({prepare, zero});
  EXPECT_EQ(h.States(), (std::vector<S>{S::kDigestSent, S::kSampleDropped, S::kDigestSent, S::kSampleImportant}));
  EXPECT_TRUE(h.Samples().empty());
}

// A second error of a family in the same minute: important, rate-limited,
// no sample and no log line.
TEST(SampleStats, SecondErrorOfAFamilyInAMinuteIsRateLimited) {
  testsupport::LogCapture logs;
  Harness h;
  FakeEvent e = Event(5);
  e.error = "8704";
  h.Run({e, e});
  EXPECT_EQ(h.States(), (std::vector<S>{S::kDigestSent, S::kSampleImportant, S::kSampleSent, S::kSampleImportant,
                                        S::kSampleRateLimited}));
  EXPECT_EQ(h.Samples().size(), 1u);
  EXPECT_FALSE(logs.Has("rate limiting sample"));
}

TEST(SampleStats, FullSampleQueueDropsTheSample) {
  testsupport::LogCapture logs;
  Harness h(500, 1);
  h.Run({Event(1), Event(2)});
  EXPECT_EQ(h.States(), (std::vector<S>{S::kDigestSent, S::kSampleSent, S::kDigestSent, S::kSampleFailedSend}));
  EXPECT_TRUE(logs.HasLine("DEBUG", "unable to send sample for 0000000000000002/query"));
  EXPECT_EQ(h.Samples().size(), 1u);
}

// More events than one batch: each is seen once, in order.
TEST(SampleStats, ManyEventsInBatches) {
  Harness h;
  std::vector<FakeEvent> events;
  for (uint64_t id = 1; id <= 700; ++id) events.push_back(Event(id));
  h.Run(events, /*sampling=*/false);
  auto st = h.States();
  ASSERT_EQ(st.size(), 700u);
  EXPECT_EQ(std::count(st.begin(), st.end(), S::kDigestSent), 500);
  EXPECT_EQ(std::count(st.begin(), st.end(), S::kDigestDiscarded), 200);
  EXPECT_EQ(st[499], S::kDigestSent);
  EXPECT_EQ(st[500], S::kDigestDiscarded);
}

// The events of one batch are taken together: the filters' now is read once
// per batch (and never when sampling is off). With a clock that moves a
// second on every reading, the probability filter's five samples a second
// go to the first five events of each batch; family 1, first in every
// batch, is sampled in each, a second after the last.
TEST(SampleStats, ClockReadOncePerBatch) {
  struct CountingClock : rt::ManualClock {
    using rt::ManualClock::ManualClock;
    int reads = 0;
    rt::WallTime Now() override {
      ++reads;
      Advance(seconds(1));
      return rt::ManualClock::Now();
    }
  };
  for (bool sampling : {true, false}) {
    SCOPED_TRACE(sampling);
    Harness h;
    CountingClock clock(At(1700000100));
    h.settings.clock = &clock;
    h.settings.dryRun = true;
    h.settings.sampleInterval = 1;
    // Batches of 256, 256 and 88 events, each new family but the first.
    std::vector<FakeEvent> events;
    for (size_t i = 0; i < 2 * kSampleStatsBatch + 88; ++i) {
      events.push_back(Event(i % kSampleStatsBatch == 0 ? 1 : 1000 + i));
    }
    h.Run(events, sampling);
    if (!sampling) {
      EXPECT_EQ(clock.reads, 0);
      continue;
    }
    EXPECT_EQ(clock.reads, 3);
    auto got = h.Samples();
    ASSERT_EQ(got.size(), 15u);
    for (size_t b = 0; b < 3; ++b) {
      for (size_t k = 0; k < 5; ++k) {
        EXPECT_EQ(got[5 * b + k].Query, k == 0 ? 1u : 1000 + b * kSampleStatsBatch + k) << b << " " << k;
      }
    }
  }
}

TEST(BuildSampleChain, FixedFiltersAroundTheOptionalOnes) {
  auto names = [](const filter::FilterChain& c) {
    std::vector<std::string> out;
    for (const auto& f : c.Filters()) {
      const filter::Filter& ref = *f;
      out.push_back(typeid(ref).name());
    }
    return out;
  };
  const std::string eligible = typeid(filter::eligible::EligibleFilter).name();
  const std::string longRunning = typeid(filter::long_running::LongRunningFilter).name();
  const std::string pattern = typeid(filter::pattern::PatternFilter).name();
  const std::string probability = typeid(filter::probability::ProbabilityFilter).name();
  const std::string error = typeid(filter::query_error::ErrorFilter).name();
  const std::string limit = typeid(filter::limit::LimitFilter).name();

  SampleSettings s;
  EXPECT_EQ(names(*BuildSampleChain(s)), (std::vector<std::string>{eligible, longRunning, probability, error, limit}));
  s.sampleFilters = MakeSampleFilters({.whitelistPattern = "x"}).value();
  s.sampleMinFamilyTime = 0;
  s.sampleInterval = 0.5;
  s.sampleRateLimit = 0;
  EXPECT_EQ(names(*BuildSampleChain(s)), (std::vector<std::string>{eligible, pattern, error}));
  s = SampleSettings{};
  s.maxSampleSlots = 0;
  EXPECT_EQ(names(*BuildSampleChain(s)), (std::vector<std::string>{eligible, longRunning, error, limit}));
}

// With every optional filter off, an event that no filter touches gives no
// sample and no report.
TEST(BuildSampleChain, UntouchedEventYieldsTheEmptyResult) {
  Harness h;
  h.Run({Event(9), Event(9)});  // the second is seen again within the interval
  EXPECT_EQ(h.States(), (std::vector<S>{S::kDigestSent, S::kSampleSent}));
  EXPECT_EQ(h.Samples().size(), 1u);
}

// The loop's SampleChain against the chain's own Check, over long random
// runs of events: two chains of the same settings (the same random
// numbers) give the same result for every event. The settings cover the
// chain of every start-up (with the optional filters too, and without the
// filters that can be off), and chains of another form, which SampleChain
// runs filter by filter.
TEST(SampleChain, SameResultsAsTheFilterChain) {
  struct Variant {
    std::string name;
    std::function<void(SampleSettings&)> set;
    // A chain of another form than BuildSampleChain's, from the settings.
    std::function<std::unique_ptr<filter::FilterChain>(const SampleSettings&)> other{};
  };
  const std::vector<Variant> variants = {
      {"default", [](SampleSettings&) {}},
      {"optional filters",
       [](SampleSettings& s) {
         s.sampleFilters = MakeSampleFilters({.auditPattern = "secret",
                                              .enableAuditFirst = true,
                                              .maxSampleSlots = 5,
                                              .blacklistPattern = "drop me",
                                              .debugQueries = {3, 7}})
                               .value();
       }},
      {"small sketches, short interval",
       [](SampleSettings& s) {
         s.maxSampleSlots = 2;
         s.sampleInterval = 3;
         s.sampleRateLimit = 2;
       }},
      {"off filters",
       [](SampleSettings& s) {
         s.sampleMinFamilyTime = 0;
         s.sampleInterval = 0.5;
         s.sampleRateLimit = 0;
       }},
      {"other form",
       [](SampleSettings& s) { s.sampleInterval = 4; },
       [](const SampleSettings& s) {
         // error before eligible, limit before probability.
         std::vector<filter::FilterPtr> fs = BuildSampleChain(s)->Filters();
         std::swap(fs[0], fs[3]);
         std::swap(fs[2], fs[4]);
         return filter::NewFilterChain(fs);
       }},
  };
  for (const Variant& v : variants) {
    SCOPED_TRACE(v.name);
    std::mt19937_64 drawsA(5), drawsB(5);
    int nA = 0, nB = 0;
    SampleSettings a, b;
    v.set(a);
    v.set(b);
    a.rand = [&] {
      ++nA;
      return static_cast<double>(drawsA() >> 11) * 0x1.0p-53;
    };
    b.rand = [&] {
      ++nB;
      return static_cast<double>(drawsB() >> 11) * 0x1.0p-53;
    };
    SampleChain fast(v.other ? v.other(a) : BuildSampleChain(a));
    std::unique_ptr<filter::FilterChain> plain = v.other ? v.other(b) : BuildSampleChain(b);
    EXPECT_EQ(fast.Shaped(), !v.other);

    std::mt19937_64 rng(3);
    auto pick = [&rng](const auto& options) { return options[rng() % std::size(options)]; };
    const char* actions[] = {"execute", "execute", "query", "query", "prepare", "QUERY", "queryx"};
    const char* texts[] = {"", "", "SELECT * FROM t", "SELECT secret FROM t", "drop me now"};
    const rt::Duration durations[] = {std::chrono::nanoseconds(0), std::chrono::microseconds(1), milliseconds(5),
                                      milliseconds(999), std::chrono::seconds(2)};
    const char* errors[] = {"", "", "", "", "", "", "8704"};
    const uint32_t warnings[] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
    int64_t s = 1700000000;
    std::map<uint8_t, int> seen;  // events by flag of their result
    for (int i = 0; i < 20000; ++i) {
      const uint64_t step = rng() % 100;
      if (step < 3) {
        s -= 1;
      } else if (step < 20) {
        s += 1;
      } else if (step < 22) {
        s += 61;
      }
      FakeEvent e = Event(1 + rng() % 12, pick(texts));
      e.action = pick(actions);
      e.duration = pick(durations);
      e.error = pick(errors);
      e.warnings = pick(warnings);
      e.cursor = rng() % 50 == 0;
      e.user = rng() % 2 == 0 ? "alice" : "bob";
      if (rng() % 40 == 0) e.tags = {{"qxopts", "sampleexplain"}};
      if (rng() % 40 == 0) e.tags = {{"qxopts", "other"}, {"app", "x"}};
      const rt::WallTime now = At(s, static_cast<int64_t>(rng() % 1000000000));
      const filter::Result got = fast.Check(now, e);
      ASSERT_EQ(got, plain->Check(now, filter::QueryEventView(e))) << i;
      ASSERT_EQ(nA, nB) << i;
      for (uint8_t bit = 1; bit != 0x40; bit = static_cast<uint8_t>(bit << 1)) seen[bit] += (got.Bits() & bit) != 0;
    }
    // The runs reach every flag the chain can give.
    for (filter::Result flag : {filter::DROP, filter::SAMPLE, filter::IMPORTANT, filter::UNIMPORTANT}) {
      EXPECT_GT(seen[flag.Bits()], 0) << flag;
    }
    if (a.sampleRateLimit > 0) EXPECT_GT(seen[filter::RATELIMITED.Bits()], 0);
    if (!a.sampleFilters.empty()) EXPECT_GT(seen[filter::AUDIT.Bits()], 0);
  }
}

// The digests the loop queued in its last second are sent at the next tick,
// before the loop signals its end: an ordered shutdown waits for that signal,
// so the end of a capture file loses no family.
TEST(RunSampleStats, SendsTheLastDigestsThenSignalsItsEnd) {
  auto api = std::make_shared<FakeApi>();
  checkin::Table checkins;
  SampleStatsTask task;
  task.checkins = &checkins;
  task.inbound = std::make_shared<query::QueryEventChan>(16);
  task.samples = rt::MakeChan<api_client::QuerySample>(kSampleQueueSize);
  task.droppedSamples = rt::MakeChan<SampleDigestState>(500);
  task.quitSampleStats = rt::MakeChan<int>(0);
  task.apiClient = api;
  task.settings.rand = [] { return 0.0; };
  auto ticks = rt::MakeChan<rt::WallTime>(1);
  std::thread t([&] { RunSampleStats(task, ticks); });

  task.inbound->send(testutil::Share(Event(1)));
  task.inbound->send(testutil::Share(Event(2)));
  task.inbound->close();
  // Both digests are queued once both events are reported (a digest and a
  // sample state each); the tick must come after that, as the hub's next one
  // would, or the sender takes it with nothing to send.
  const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (task.droppedSamples->len() < 4 && std::chrono::steady_clock::now() < bound) std::this_thread::yield();
  ASSERT_EQ(task.droppedSamples->len(), 4u);
  // No end before the tick that sends the last digests.
  std::optional<int> early;
  EXPECT_NE(task.quitSampleStats->try_recv(early), rt::RecvStatus::kOk);
  EXPECT_TRUE(api->calls.empty());
  ticks->send(rt::WallTime{});
  auto quit = task.quitSampleStats->recv();
  ASSERT_TRUE(quit);
  EXPECT_EQ(*quit, 0);
  {
    std::lock_guard<std::mutex> lk(api->mu);
    ASSERT_EQ(api->calls.size(), 1u);
    ASSERT_EQ(api->calls[0].size(), 2u);
    EXPECT_EQ(api->calls[0][0].Id, 1u);
    EXPECT_EQ(api->calls[0][1].Id, 2u);
  }
  t.join();
  EXPECT_EQ(task.droppedSamples->len(), 4u);
  ticks->close();
}

// Under dry-run nothing is queued, so the loop signals its end at once, and
// only once the digest sender has ended (a sender left running past the
// shutdown would touch the task table while the process exits).
TEST(RunSampleStats, DryRunSignalsItsEndWithoutWaitingForATick) {
  auto api = std::make_shared<FakeApi>();
  checkin::Table checkins;
  SampleStatsTask task;
  task.checkins = &checkins;
  task.inbound = std::make_shared<query::QueryEventChan>(16);
  task.droppedSamples = rt::MakeChan<SampleDigestState>(500);
  task.quitSampleStats = rt::MakeChan<int>(0);
  task.apiClient = api;
  task.settings.dryRun = true;
  auto ticks = rt::MakeChan<rt::WallTime>(1);
  std::thread t([&] { RunSampleStats(task, ticks); });
  task.inbound->send(testutil::Share(Event(1)));
  task.inbound->close();
  auto quit = task.quitSampleStats->recv();
  ASSERT_TRUE(quit);
  EXPECT_EQ(checkins.Get(queries::kSenderName), "ExitedOK");
  t.join();
  ticks->close();
  EXPECT_TRUE(api->calls.empty());
}

}  // namespace
}  // namespace qx::queryagent
