/*
 * Tests the runtime's pieces with real threads: Chan's rendezvous, buffered and drop-oldest
 * queues, Select's fairness, deadlines and send cases, Go and WaitGroup, Fault and At, the
 * single-winner Exit path with its hooks and guard, and ManualClock's timers and sleepers. The
 * tests wait for other threads with Until, spinning on observable state such as Chan::waiting or
 * ExitCallsParkedForTest rather than sleeping, so they do not depend on timing. The Exit tests
 * install a replacement for _exit and count parked callers, because Exit never returns.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/runtime/chan.h"
#include "core/runtime/clock.h"
#include "core/runtime/exit.h"
#include "core/runtime/fault.h"
#include "core/runtime/select.h"
#include "core/runtime/task.h"

namespace qx::rt {
namespace {

using namespace std::chrono_literals;

// Spins (yielding, never sleeping) until cond holds: the other thread is
// known to get there, the question is only when.
void Until(const std::function<bool()>& cond) {
  while (!cond()) std::this_thread::yield();
}

// A far deadline that only keeps a broken implementation from hanging the
// test; no test relies on it passing.
constexpr auto kGuard = 30s;

// ---- Chan --------------------------------------------------------------------------

TEST(Chan, RendezvousSendReturnsOnlyAfterAReceiverTookTheValue) {
  // Capacity 0 makes the queue a rendezvous, where a send completes only once a receiver takes the
  // value.
  Chan<int> ch(0);
  std::atomic<bool> returned{false};
  std::atomic<bool> ok{false};
  std::thread sender([&] {
    ok = ch.send(7);
    returned = true;
  });
  // The sender is blocked in send (or has wrongly returned already).
  Until([&] { return ch.waiting() == 1 || returned; });
  // The wait above ends either when the sender is counted as waiting or when it has returned, so a
  // send that returns early is caught here rather than hanging the test.
  EXPECT_FALSE(returned) << "send returned with nobody receiving";
  // While the sender waits, its offered value does not count toward len().
  EXPECT_EQ(ch.len(), 0u);
  // recv_for with the far guard lets a send that never hands over its value fail the test instead
  // of hanging it.
  EXPECT_EQ(ch.recv_for(kGuard), std::optional<int>(7));
  sender.join();
  EXPECT_TRUE(ok);
}

TEST(Chan, BufferedSendQueuesUpToCapacityInOrder) {
  Chan<int> ch(3);
  EXPECT_TRUE(ch.try_send(1));
  EXPECT_TRUE(ch.send(2));
  EXPECT_TRUE(ch.try_send(3));
  // Capacity 3: try_send and send both enqueue until three values are held, and then try_send
  // reports false without blocking.
  EXPECT_FALSE(ch.try_send(4)) << "a full queue accepted a value";
  EXPECT_EQ(ch.len(), 3u);
  EXPECT_EQ(ch.cap(), 3u);
  std::optional<int> v;
  for (int want : {1, 2, 3}) {
    ASSERT_EQ(ch.try_recv(v), RecvStatus::kOk);
    EXPECT_EQ(v, want);
  }
  // On an open queue that has been drained, try_recv reports kEmpty, which is distinct from
  // kClosed.
  EXPECT_EQ(ch.try_recv(v), RecvStatus::kEmpty);
}

TEST(Chan, TrySendOnRendezvousNeedsABlockedReceiver) {
  Chan<int> ch(0);
  EXPECT_FALSE(ch.try_send(1)) << "no receiver waits, nothing may be handed over";
  std::optional<int> got;
  std::thread receiver([&] { got = ch.recv(); });
  // try_send on a rendezvous queue succeeds only once a receiver is blocked, and waiting() shows
  // that here.
  Until([&] { return ch.waiting() == 1; });
  EXPECT_TRUE(ch.try_send(2));
  receiver.join();
  EXPECT_EQ(got, 2);
}

// Close must wake every task blocked on the queue, whichever way it waits.
TEST(Chan, CloseWakesBlockedSendersAndReceivers) {
  // Each row chooses which side blocks: a prefill equal to cap fills a buffered queue so that
  // senders block, while a rendezvous queue blocks either side with no prefill.
  struct Row {
    const char* name;
    size_t cap;
    int prefill;  // values queued before the blocked calls start
    bool senders;  // block senders (queue full) or receivers (queue empty)
  };
  const Row rows[] = {
      {"receivers on an empty buffered queue", 4, 0, false},
      {"receivers on a rendezvous queue", 0, 0, false},
      {"senders on a full buffered queue", 2, 2, true},
      {"senders on a rendezvous queue", 0, 0, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Chan<int> ch(r.cap);
    for (int i = 0; i < r.prefill; ++i) ASSERT_TRUE(ch.try_send(i));
    constexpr int kBlocked = 3;
    std::atomic<int> failed_sends{0}, empty_recvs{0};
    std::vector<std::thread> ts;
    for (int i = 0; i < kBlocked; ++i) {
      ts.emplace_back([&, i] {
        if (r.senders) {
          if (!ch.send(100 + i)) ++failed_sends;
        } else {
          if (!ch.recv()) ++empty_recvs;
        }
      });
    }
    // A rendezvous queue holds one offered value while its sender waits.
    Until([&] { return ch.waiting() == kBlocked; });
    // Closing while all three calls are counted as waiting tests the wake-up itself, not a close
    // that beats the calls; senders then report false and receivers get nullopt.
    ch.close();
    for (auto& t : ts) t.join();
    if (r.senders) {
      EXPECT_EQ(failed_sends, kBlocked);
    } else {
      EXPECT_EQ(empty_recvs, kBlocked);
    }
    EXPECT_TRUE(ch.closed());
  }
}

TEST(Chan, ReceiversDrainValuesQueuedBeforeClose) {
  Chan<int> ch(4);
  ASSERT_TRUE(ch.send(1));
  ASSERT_TRUE(ch.send(2));
  ch.close();
  ch.close();  // idempotent
  EXPECT_FALSE(ch.send(3)) << "send after close must report failure";
  EXPECT_FALSE(ch.try_send(3));
  // Values queued before the close still come out in order, and only after they are drained do
  // receives report closed.
  EXPECT_EQ(ch.recv(), std::optional<int>(1));
  RecvStatus st{};
  EXPECT_EQ(ch.recv_for(kGuard, &st), std::optional<int>(2));
  EXPECT_EQ(st, RecvStatus::kOk);
  EXPECT_EQ(ch.recv(), std::nullopt);
  EXPECT_EQ(ch.recv_for(kGuard, &st), std::nullopt);
  EXPECT_EQ(st, RecvStatus::kClosed);
  std::optional<int> v;
  EXPECT_EQ(ch.try_recv(v), RecvStatus::kClosed);
}

TEST(Chan, RecvForTimesOutOnAnEmptyQueue) {
  Chan<int> ch(1);
  RecvStatus st = RecvStatus::kOk;
  // A zero timeout returns at once with kEmpty on an open queue, not kClosed.
  EXPECT_EQ(ch.recv_for(0ms, &st), std::nullopt);
  EXPECT_EQ(st, RecvStatus::kEmpty);
}

// Every value sent by many producers reaches exactly one consumer.
TEST(Chan, ManyProducersAndConsumersLoseAndDuplicateNothing) {
  constexpr int kProducers = 4, kConsumers = 4, kPerProducer = 5000;
  // Capacities 0, 1 and 64 cover a rendezvous queue, a one-slot buffer and a roomy buffer.
  for (size_t cap : {size_t{0}, size_t{1}, size_t{64}}) {
    SCOPED_TRACE("capacity " + std::to_string(cap));
    Chan<int> ch(cap);
    std::vector<std::vector<int>> got(kConsumers);
    std::vector<std::thread> consumers, producers;
    for (int c = 0; c < kConsumers; ++c) {
      consumers.emplace_back([&, c] {
        while (auto v = ch.recv()) got[c].push_back(*v);
      });
    }
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([&, p] {
        // Producer p sends p*kPerProducer+i, so each value names its producer (v/kPerProducer) and
        // its place in that producer's sequence; with 5000 per producer, 10003 is producer 2's
        // fourth value.
        for (int i = 0; i < kPerProducer; ++i) ASSERT_TRUE(ch.send(p * kPerProducer + i));
      });
    }
    for (auto& t : producers) t.join();
    // Closing only after every producer has joined lets consumers end their recv loops once the
    // queue is drained, without losing any value.
    ch.close();
    for (auto& t : consumers) t.join();
    std::vector<int> all;
    for (auto& g : got) all.insert(all.end(), g.begin(), g.end());
    std::sort(all.begin(), all.end());
    ASSERT_EQ(all.size(), static_cast<size_t>(kProducers * kPerProducer));
    // After sorting, the values must be exactly 0 to 19999, which rules out both losses and
    // duplicates.
    for (int i = 0; i < kProducers * kPerProducer; ++i) ASSERT_EQ(all[static_cast<size_t>(i)], i);
    // Each consumer sees each producer's values in the order they were sent.
    for (auto& g : got) {
      std::vector<int> last(kProducers, -1);
      for (int v : g) {
        // Within each consumer, values from one producer must rise; last starts at -1, so the
        // first value from each producer always passes.
        EXPECT_GT(v, last[static_cast<size_t>(v / kPerProducer)]);
        last[static_cast<size_t>(v / kPerProducer)] = v;
      }
    }
  }
}

// A queue that drops its oldest value never makes a sender wait: whichever
// way a value is sent, the newest `capacity` values stay, in order, and every
// value dropped to make room is counted and reported to the sender.
TEST(Chan, DropOldestKeepsTheNewestAndCountsWhatItDropped) {
  using SendFn = std::function<bool(Chan<int>&, int)>;
  struct Case {
    const char* how;
    SendFn send;
  };
  // Every way of sending goes through the same drop-oldest rule, so each row carries the same
  // expectations.
  const Case cases[] = {
      {"send", [](Chan<int>& ch, int v) { return ch.send(v); }},
      {"try_send", [](Chan<int>& ch, int v) { return ch.try_send(v); }},
      {"send_many", [](Chan<int>& ch, int v) {
         std::vector<int> b{v};
         return ch.send_many(b) == 1;
       }},
      {"try_send_many", [](Chan<int>& ch, int v) {
         std::vector<int> b{v};
         return ch.try_send_many(b) == 1;
       }},
      {"select send", [](Chan<int>& ch, int v) {
         bool ok = false;
         // otherwise keeps the select from blocking, and on a drop-oldest queue the send case is
         // expected to be ready anyway.
         Select().send(ch, v, [&](bool sent) { ok = sent; }).otherwise([] {}).wait();
         return ok;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    // Seven values go into three slots, so values 1 to 4 are dropped in turn while the counter
    // reaches 1, 2, 3 and 4; on_drop reports each running total, and 5, 6 and 7 remain.
    Chan<int> ch(3, Overflow::kDropOldest);
    std::vector<uint64_t> reported;
    ch.on_drop([&](uint64_t n) { reported.push_back(n); });
    for (int v = 1; v <= 7; ++v) ASSERT_TRUE(c.send(ch, v)) << v;
    EXPECT_EQ(ch.len(), 3u);
    EXPECT_EQ(ch.dropped(), 4u);
    EXPECT_EQ(reported, (std::vector<uint64_t>{1, 2, 3, 4}));
    ch.close();
    EXPECT_FALSE(c.send(ch, 8)) << "a closed queue takes nothing, and drops nothing for it";
    EXPECT_EQ(ch.dropped(), 4u);
    std::vector<int> got;
    while (auto v = ch.recv()) got.push_back(*v);
    EXPECT_EQ(got, (std::vector<int>{5, 6, 7}));
  }
}

// With a consumer that takes values while producers send, every value is
// either received or counted as dropped, and each producer's values arrive
// in the order sent.
TEST(Chan, DropOldestLosesNothingUncounted) {
  constexpr int kProducers = 4, kPerProducer = 20000;
  Chan<int> ch(8, Overflow::kDropOldest);
  // on_drop may run on several producer threads and out of order; the compare-exchange loop keeps
  // the largest total seen, which must equal dropped() at the end.
  std::atomic<uint64_t> lastReported{0};
  ch.on_drop([&](uint64_t n) {
    uint64_t seen = lastReported.load();
    while (seen < n && !lastReported.compare_exchange_weak(seen, n)) {
    }
  });
  std::vector<int> got;
  std::thread consumer([&] {
    while (auto v = ch.recv()) got.push_back(*v);
  });
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i) ASSERT_TRUE(ch.send(p * kPerProducer + i));
    });
  }
  for (auto& t : producers) t.join();
  ch.close();
  consumer.join();
  // Each sent value is either received or counted as dropped, 80000 in all from four producers of
  // 20000 each.
  EXPECT_EQ(got.size() + ch.dropped(), static_cast<size_t>(kProducers * kPerProducer));
  EXPECT_EQ(lastReported.load(), ch.dropped());
  std::vector<int> last(kProducers, -1);
  for (int v : got) {
    ASSERT_GT(v, last[static_cast<size_t>(v / kPerProducer)]);
    last[static_cast<size_t>(v / kPerProducer)] = v;
  }
}

// A drop-oldest queue needs a capacity, so capacity 0 with kDropOldest raises a Fault at
// construction.
TEST(Chan, DropOldestNeedsACapacity) { EXPECT_THROW(Chan<int>(0, Overflow::kDropOldest), Fault); }

// ---- Select ------------------------------------------------------------------------

TEST(Select, RunsOnlyAReadyCase) {
  // Each row fixes which queues are ready; want is the index that Select::wait returns, counted in
  // the order the cases were added, or -1 for the default.
  struct Row {
    const char* name;
    bool a_value, b_value, b_closed, with_default;
    int want;  // index of the case that must run, -1 for default
  };
  const Row rows[] = {
      {"only the second queue has a value", false, true, false, false, 1},
      {"only the first queue has a value", true, false, false, true, 0},
      {"a closed queue is ready", false, false, true, false, 1},
      {"nothing ready runs the default", false, false, false, true, -1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto a = MakeChan<int>(1);
    auto b = MakeChan<std::string>(1);
    if (r.a_value) {
      ASSERT_TRUE(a->try_send(1));
    }
    if (r.b_value) {
      ASSERT_TRUE(b->try_send("x"));
    }
    // A closed queue counts as ready, and its receive case gets nullopt, which is recorded as
    // "closed".
    if (r.b_closed) b->close();
    std::vector<std::string> ran;
    Select s;
    s.recv<int>(a, [&](std::optional<int> v) { ran.push_back("a:" + (v ? std::to_string(*v) : "closed")); });
    s.recv<std::string>(b, [&](std::optional<std::string> v) { ran.push_back("b:" + v.value_or("closed")); });
    if (r.with_default) s.otherwise([&] { ran.push_back("default"); });
    EXPECT_EQ(s.wait(), r.want);
    ASSERT_EQ(ran.size(), 1u) << "exactly one branch must run";
    // Derives the expected branch text from the row: a's value 1, the default, or b's value or its
    // closure.
    const char* want_branch = r.want == 0 ? "a:1" : r.want == -1 ? "default" : r.b_closed ? "b:closed" : "b:x";
    EXPECT_EQ(ran[0], want_branch);
  }
}

TEST(Select, BusyQueueDoesNotStarveAnother) {
  // Both queues hold 1000 values and stay ready for all 400 selects, so only the choice between
  // ready cases decides how the receives split.
  Chan<int> busy(1000), quiet(1000);
  for (int i = 0; i < 1000; ++i) {
    ASSERT_TRUE(busy.try_send(i));
    ASSERT_TRUE(quiet.try_send(i));
  }
  int from_busy = 0, from_quiet = 0;
  for (int i = 0; i < 400; ++i) {
    Select()
        .recv<int>(busy, [&](std::optional<int>) { ++from_busy; })
        .recv<int>(quiet, [&](std::optional<int>) { ++from_quiet; })
        .wait();
  }
  EXPECT_EQ(from_busy + from_quiet, 400);
  // A choice that always favored the first case would split 400 to 0, so each side must get at
  // least a quarter.
  EXPECT_GE(from_quiet, 100) << "the second ready queue was starved";
  EXPECT_GE(from_busy, 100);
}

TEST(Select, DeadlineRunsWhenNothingIsReady) {
  Chan<int> ch(1);
  bool deadline_ran = false, recv_ran = false;
  // A deadline already in the past fires at once when no case is ready, and wait returns -1 for
  // it.
  int idx = Select()
                .recv<int>(ch, [&](std::optional<int>) { recv_ran = true; })
                .deadline(std::chrono::steady_clock::now() - 1ms, [&] { deadline_ran = true; })
                .wait();
  EXPECT_EQ(idx, -1);
  EXPECT_TRUE(deadline_ran);
  EXPECT_FALSE(recv_ran);
}

TEST(Select, ValueArrivingWhileWaitingWinsOverAFarDeadline) {
  auto ch = MakeChan<int>(0);
  std::thread sender([&] {
    Until([&] { return ch->waiting() == 1; });  // the select is registered
    ch->send(5);
  });
  std::optional<int> got;
  bool deadline_ran = false;
  // kGuard is far enough away that the value, sent only once the select is counted as waiting,
  // must win.
  int idx = Select().recv<int>(ch, [&](std::optional<int> v) { got = v; }).timeout(kGuard, [&] { deadline_ran = true; }).wait();
  sender.join();
  EXPECT_EQ(idx, 0);
  EXPECT_EQ(got, 5);
  EXPECT_FALSE(deadline_ran);
}

TEST(Select, SendCaseQueuesTheValueOrReportsClose) {
  Chan<int> ch(1);
  bool ok = false;
  // A buffered queue with room makes the send case ready at once, and its callback gets true.
  EXPECT_EQ(Select().send<int>(ch, 9, [&](bool o) { ok = o; }).wait(), 0);
  EXPECT_TRUE(ok);
  EXPECT_EQ(ch.recv(), std::optional<int>(9));

  ch.close();
  // ok is set to true first, so the check below shows that the callback really wrote false.
  ok = true;
  EXPECT_EQ(Select().send<int>(ch, 10, [&](bool o) { ok = o; }).wait(), 0);
  EXPECT_FALSE(ok) << "a closed queue makes the send case ready with ok=false";
}

// A select blocked on a send case must wake when the other side makes room
// (a receive on a full queue) or arrives (a receiver on a rendezvous queue).
TEST(Select, BlockedSendCaseWakesWhenTheQueueCanTakeIt) {
  for (size_t cap : {size_t{1}, size_t{0}}) {
    SCOPED_TRACE("capacity " + std::to_string(cap));
    Chan<int> ch(cap);
    // With capacity 1 the queue is prefilled, so the select's send blocks until a recv makes room;
    // with capacity 0 it blocks until a receiver arrives.
    if (cap > 0) {
      ASSERT_TRUE(ch.try_send(1));
    }
    int idx = -2;
    bool ok = false;
    std::thread selector([&] {
      idx = Select().send<int>(ch, 2, [&](bool o) { ok = o; }).timeout(kGuard, [] {}).wait();
    });
    // waiting()==1 shows the select's send case is registered and blocked before the other side
    // acts.
    Until([&] { return ch.waiting() == 1; });
    if (cap > 0) {
      EXPECT_EQ(ch.recv(), std::optional<int>(1));
    }
    EXPECT_EQ(ch.recv_for(kGuard), std::optional<int>(2));
    selector.join();
    EXPECT_EQ(idx, 0) << "the select slept through the chance to send";
    EXPECT_TRUE(ok);
  }
}

// Closing a queue while a select waits on it must not touch the select's
// waiter after the select has returned (run under ASan).
TEST(Select, CloseRacingWithSelectReturnIsSafe) {
  // Repeats 200 times to hit different interleavings of the send on a, the close of b and the
  // select returning.
  for (int round = 0; round < 200; ++round) {
    auto a = MakeChan<int>(1), b = MakeChan<int>(1);
    std::thread closer([&] {
      a->try_send(1);
      b->close();
    });
    Select().recv<int>(a, [](std::optional<int>) {}).recv<int>(b, [](std::optional<int>) {}).wait();
    closer.join();
  }
}

// ---- tasks, wait groups, faults ----------------------------------------------------

TEST(Task, GoNamesItsThreadAndWaitGroupWaitsForAll) {
  WaitGroup wg;
  std::mutex mu;
  std::vector<std::string> names;
  // add comes before the tasks start, so wait cannot see a zero counter too early.
  wg.add(3);
  for (int i = 0; i < 3; ++i) {
    Go("worker-with-a-long-name-" + std::to_string(i), [&] {
      char buf[32] = {};
      pthread_getname_np(pthread_self(), buf, sizeof buf);
      {
        std::lock_guard<std::mutex> lk(mu);
        names.push_back(buf);
      }
      wg.done();
    });
  }
  wg.wait();
  ASSERT_EQ(names.size(), 3u);
  // Linux thread names hold at most 15 characters plus the terminator, so the name given to Go
  // comes back cut to "worker-with-a-l".
  for (const auto& n : names) EXPECT_EQ(n, "worker-with-a-l");
  wg.wait();  // a zero counter does not block
}

TEST(Task, WaitGroupBelowZeroFaults) {
  WaitGroup wg;
  wg.add(1);
  wg.done();
  // A second done takes the counter below zero, which raises a Fault.
  EXPECT_THROW(wg.done(), Fault);
}

TEST(Fault, CarriesMessageAndTheStackWhereItWasRaised) {
  try {
    Check(false, "broken invariant");
    FAIL() << "Check(false) did not throw";
  } catch (const Fault& f) {
    EXPECT_STREQ(f.what(), "broken invariant");
    // At least two newline-ended frames show that a real stack was captured and not an empty one.
    EXPECT_GE(std::count(f.stack().begin(), f.stack().end(), '\n'), 2) << f.stack();
  }
  EXPECT_NO_THROW(Check(true, "fine"));

  std::vector<int> v = {1, 2, 3};
  EXPECT_EQ(At(v, 2), 3);
  try {
    At(v, 5);
    FAIL() << "At past the end did not throw";
  } catch (const Fault& f) {
    // The message gives the index and the length in the form FailIndex builds.
    EXPECT_STREQ(f.what(), "index out of range [5] with length 3");
  }
  EXPECT_EQ(Describe(std::make_exception_ptr(Fault("x"))), "x");
  EXPECT_EQ(Describe(std::make_exception_ptr(std::runtime_error("y"))), "y");
  // A thrown int is not a std::exception, so Describe falls back to its fixed text.
  EXPECT_EQ(Describe(std::make_exception_ptr(42)), "unknown exception");
}

// Records the statuses the test replacement of _exit receives.
struct ExitRecorder {
  std::mutex mu;
  std::vector<int> statuses;
  void Install() {
    {
      std::lock_guard<std::mutex> lk(mu);
      statuses.clear();
    }
    // The replacement only records the status and returns, and Exit then parks the calling thread
    // so that the caller never gets control back.
    SetExitFuncForTest([this](int s) {
      std::lock_guard<std::mutex> lk(mu);
      statuses.push_back(s);
    });
  }
  std::vector<int> Get() {
    std::lock_guard<std::mutex> lk(mu);
    return statuses;
  }
};

TEST(Exit, RunsHooksAndExitsOnceWhenTwoThreadsCallIt) {
  // static because the installed replacement captures this recorder and stays installed after the
  // test returns.
  static ExitRecorder rec;
  static std::atomic<int> hook_runs{0};
  rec.Install();
  // Hooks cannot be removed, so the hook is registered once per process, and the test counts runs
  // relative to hooks_before.
  static const bool registered = (AddExitHook([] { ++hook_runs; }), true);
  (void)registered;
  const int hooks_before = hook_runs;
  std::atomic<bool> go{false};
  // Two threads call Exit at nearly the same moment; they are detached because Exit parks them for
  // good.
  for (int status : {3, 4}) {
    std::thread([&go, status] {
      Until([&] { return go.load(); });
      Exit(status);
    }).detach();
  }
  go = true;
  // Two parked calls mean the winner has run the hooks and the replacement, and the loser has
  // parked at once.
  Until([] { return ExitCallsParkedForTest() == 2; });
  auto st = rec.Get();
  ASSERT_EQ(st.size(), 1u) << "Exit ended the process more than once";
  EXPECT_TRUE(st[0] == 3 || st[0] == 4);
  EXPECT_EQ(hook_runs - hooks_before, 1);
}

TEST(Exit, FaultEscapingATaskEndsTheProcessWithStatusTwo) {
  static ExitRecorder rec;
  rec.Install();
  // A fault escaping the task is expected to print "panic:" with its message and the task's name
  // to stderr, then end through Exit with status 2.
  testing::internal::CaptureStderr();
  Go("faulty", [] { throw Fault("boom in task"); });
  // Waiting for the parked call makes sure the status is recorded before it is read.
  Until([] { return ExitCallsParkedForTest() == 1; });
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(rec.Get(), std::vector<int>{2});
  EXPECT_NE(err.find("panic: boom in task"), std::string::npos) << err;
  EXPECT_NE(err.find("task faulty"), std::string::npos) << err;
}

// The guard of an exit that writes first: it ends the process when the
// writer never gets to Exit, and does nothing when an exit is under way or
// when its test round is over.
TEST(Exit, GuardEndsTheProcessUnlessAnExitIsUnderWay) {
  static ExitRecorder rec;
  // static because a guard's timer may outlive a test round; SetExitGuardClockForTest(nullptr) at
  // the end restores the real clock.
  static ManualClock clock;
  SetExitGuardClockForTest(&clock);
  struct Case {
    const char* name;
    bool exitFirst;  // an exit with status 4 starts before the guard passes
    std::vector<int> want;
  } cases[] = {
      {"the writer blocks", false, {3}},
      {"an exit under way wins", true, {4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rec.Install();
    // ArmExit schedules Exit(3) on the manual clock kExitGuardDelay ahead, so only Advance can
    // make it fire.
    ArmExit(3);
    if (c.exitFirst) {
      std::thread([] { Exit(4); }).detach();
      // Once the status 4 exit has parked, an exit is under way, so the guard's callback returns
      // without exiting.
      Until([] { return ExitCallsParkedForTest() == 1; });
    }
    // One millisecond short of the delay, the guard must not have fired, so at most the status 4
    // exit is recorded.
    clock.Advance(kExitGuardDelay - 1ms);
    EXPECT_EQ(rec.Get().size(), c.exitFirst ? 1u : 0u) << "not before the delay";
    clock.Advance(1ms);
    // The guard runs Exit on a thread of its own, so the test waits for that thread to park before
    // reading the statuses.
    if (!c.exitFirst) Until([] { return ExitCallsParkedForTest() == 1; });
    EXPECT_EQ(rec.Get(), c.want);
  }
  // A guard armed in one round never fires in the next.
  rec.Install();
  ArmExit(5);
  // The second Install starts a new round, so the guard armed by ArmExit(5) sees the round has
  // changed and does nothing when the clock reaches its deadline.
  rec.Install();
  clock.Advance(kExitGuardDelay);
  EXPECT_EQ(rec.Get(), std::vector<int>{});
  EXPECT_EQ(ExitCallsParkedForTest(), 0);
  SetExitGuardClockForTest(nullptr);
}

// ---- ManualClock -------------------------------------------------------------------

TEST(ManualClock, SleeperWakesOnlyWhenTimeReachesItsDeadline) {
  ManualClock clock;
  const WallTime start = clock.Now();
  WallTime woke_at{};
  std::thread sleeper([&] {
    // SleepFor blocks until Advance moves time to the deadline; AwaitSleepers(1) below waits until
    // the sleeper is registered, so no Advance happens before it.
    clock.SleepFor(10s);
    woke_at = clock.Now();
  });
  clock.AwaitSleepers(1);
  // At 9s of 10s, the sleeper must still be counted.
  clock.Advance(9s);
  EXPECT_EQ(clock.Sleepers(), 1) << "woke before its time";
  clock.Advance(1s);
  sleeper.join();
  EXPECT_EQ(woke_at, start + 10s);
  EXPECT_EQ(clock.Sleepers(), 0);
}

TEST(ManualClock, TimersFireInDeadlineOrderAtTheirOwnTime) {
  ManualClock clock;
  const WallTime start = clock.Now();
  std::vector<std::pair<std::string, Duration>> fired;
  auto note = [&](std::string name) {
    // Each callback records its name with the clock's time when it ran, relative to start.
    return [&, name] { fired.emplace_back(name, clock.Now() - start); };
  };
  clock.AfterFunc(3s, note("3s"));
  clock.AfterFunc(1s, note("1s"));
  clock.AfterFunc(2s, note("2s first"));
  clock.AfterFunc(2s, note("2s second"));
  // A callback that sets a timer due within the same advance.
  clock.AfterFunc(1500ms, [&] {
    fired.emplace_back("1.5s", clock.Now() - start);
    // Set at 1.5s for 1s later, this timer is due at 2.5s, inside the same 10s advance, and must
    // fire between the 2s and 3s timers.
    clock.AfterFunc(1s, note("chained 2.5s"));
  });
  // Five timers are pending before any time passes, because the chained one does not exist yet.
  EXPECT_EQ(clock.Sleepers(), 5);
  clock.Advance(1200ms);
  // Advancing by 1.2s fires only the 1s timer.
  ASSERT_EQ(fired.size(), 1u);
  clock.Advance(10s);
  const std::vector<std::pair<std::string, Duration>> want = {
      {"1s", 1s}, {"1.5s", 1500ms}, {"2s first", 2s}, {"2s second", 2s}, {"chained 2.5s", 2500ms}, {"3s", 3s}};
  // Timers run at their own deadlines in order, and timers with equal deadlines run in the order
  // they were set.
  EXPECT_EQ(fired, want);
  // Now ends at the full 1.2s plus 10s, not at the last timer's deadline.
  EXPECT_EQ(clock.Now(), start + 11200ms);
}

TEST(ManualClock, StopPreventsFiring) {
  ManualClock clock;
  int runs = 0;
  TimerPtr stopped = clock.AfterFunc(1s, [&] { ++runs; });
  TimerPtr kept = clock.AfterFunc(1s, [&] { runs += 10; });
  EXPECT_TRUE(stopped->Stop());
  EXPECT_FALSE(stopped->Stop());
  EXPECT_EQ(clock.Sleepers(), 1) << "a stopped timer still counts as waiting";
  clock.Advance(2s);
  EXPECT_EQ(runs, 10);
  EXPECT_FALSE(kept->Stop()) << "Stop after firing must report false";
}

TEST(ManualClock, ZeroDelayFiresAtOnceAndSetMovesForward) {
  ManualClock clock;
  const WallTime start = clock.Now();
  int runs = 0;
  // A zero delay runs the callback inside AfterFunc itself, before it returns.
  clock.AfterFunc(0s, [&] { ++runs; });
  EXPECT_EQ(runs, 1);
  WallTime seen{};
  clock.AfterFunc(5s, [&] { seen = clock.Now(); });
  // Set jumps time forward 60s and fires the 5s timer on the way, at its own deadline.
  clock.Set(start + 60s);
  EXPECT_EQ(seen, start + 5s);
  EXPECT_EQ(clock.Now(), start + 60s);
}

TEST(ManualClock, AfterClosesItsQueueWhenTimePasses) {
  ManualClock clock;
  // After gives a queue that is closed, not sent to, when the delay passes, so try_recv goes from
  // kEmpty to kClosed.
  auto ch = clock.After(2s);
  std::optional<Unit> v;
  EXPECT_EQ(ch->try_recv(v), RecvStatus::kEmpty);
  clock.Advance(1s);
  EXPECT_EQ(ch->try_recv(v), RecvStatus::kEmpty);
  clock.Advance(1s);
  EXPECT_EQ(ch->try_recv(v), RecvStatus::kClosed);
}

TEST(ManualClock, AwaitSleepersReturnsOnceTasksWait) {
  ManualClock clock;
  std::atomic<int> done{0};
  std::vector<std::thread> ts;
  for (int i = 1; i <= 3; ++i) {
    ts.emplace_back([&, i] {
      clock.SleepFor(std::chrono::seconds(i));
      ++done;
    });
  }
  // The three sleepers wait for 1s, 2s and 3s, so advancing by 2s wakes the first two and leaves
  // one counted.
  clock.AwaitSleepers(3);
  EXPECT_EQ(done, 0);
  clock.Advance(2s);
  Until([&] { return done == 2; });
  EXPECT_EQ(clock.Sleepers(), 1);
  clock.Advance(1s);
  for (auto& t : ts) t.join();
  EXPECT_EQ(done, 3);
}

TEST(RealClock, AfterFuncFiresAndStopPreventsFiring) {
  Clock& clock = RealClock();
  WaitGroup wg;
  wg.add(1);
  // A zero delay on the real clock may fire on another thread, so the WaitGroup waits for it.
  clock.AfterFunc(0s, [&] { wg.done(); });
  wg.wait();
  std::atomic<bool> fired{false};
  TimerPtr t = clock.AfterFunc(1h, [&] { fired = true; });
  // Stop on a timer an hour away succeeds, and the callback never runs.
  EXPECT_TRUE(t->Stop());
  EXPECT_FALSE(fired);
  // RealClock's Now follows the system clock, so it lies within a minute of it.
  EXPECT_LE(std::chrono::system_clock::now() - clock.Now(), 1min);
}

}  // namespace
}  // namespace qx::rt
