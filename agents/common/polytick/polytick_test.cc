/*
 * Drives the tick hub with a manual clock: where the first tick lands, that an unstarted
 * subscriber neither receives nor drops, that a slow reader keeps only the latest tick, how a
 * repeated name takes over, and how Stop and FinishCh follow subscribers leaving. Each Tick call
 * stands for one timer firing, so every test uses a one-second interval.
 */
#include "agents/common/polytick/polytick.h"

#include <gtest/gtest.h>

#include <optional>

namespace qx::polytick {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// The hub task may still touch its clock for a moment after a test ends, so
// each test's clock lives for the whole process.
rt::ManualClock& NewClock(rt::WallTime start = rt::WallTime(seconds(1700000000) + milliseconds(300))) {
  static auto* clocks = new std::vector<rt::ManualClock*>();
  clocks->push_back(new rt::ManualClock(start));
  return *clocks->back();
}

// Moves the clock to the hub's next tick and waits until the hub has
// delivered it and set its next timer.
void Tick(rt::ManualClock& clock) {
  // Waiting first means the hub has already armed its timer, so the advance fires it instead of
  // passing before the timer exists.
  clock.AwaitSleepers(1);
  clock.Advance(seconds(1));
  clock.AwaitSleepers(1);
}

// Non-blocking: an empty optional when nothing is queued, so a missing tick fails the test instead
// of hanging it.
std::optional<rt::WallTime> TryTick(rt::Chan<rt::WallTime>& ch) {
  std::optional<rt::WallTime> v;
  ch.try_recv(v);
  return v;
}

TEST(Polytick, FirstTickOneIntervalAfterTheNextWholeSecond) {
  auto& clock = NewClock();
  auto hub = New(seconds(1), seconds(1), clock);
  auto sub = hub->Subscribe("a");
  auto& ch = sub->C();
  clock.AwaitSleepers(1);
  clock.Advance(milliseconds(700));  // the whole second after New: alignment ends
  clock.AwaitSleepers(1);
  EXPECT_FALSE(TryTick(ch)) << "no tick at the alignment point itself";
  clock.Advance(seconds(1));
  clock.AwaitSleepers(1);
  auto t = TryTick(ch);
  ASSERT_TRUE(t);
  // Worked: 1700000000.3 plus 700 ms is 1700000001.0 with no tick, and one more second gives the
  // first tick, stamped with the clock's time 1700000002.0.
  EXPECT_EQ(*t, rt::WallTime(seconds(1700000002)));
  sub->Unsubscribe();
  hub->Stop();
}

TEST(Polytick, UnstartedSubscriberGetsNothingAndDropsNothing) {
  auto& clock = NewClock(rt::WallTime(seconds(1700000000)));
  auto hub = New(seconds(1), seconds(1), clock);
  auto lazy = hub->Subscribe("lazy");
  for (int i = 0; i < 3; ++i) Tick(clock);
  // The hub did fire, but a subscriber whose C() was never called is skipped, so nothing is queued
  // and nothing is counted.
  EXPECT_EQ(hub->DroppedDetails()["lazy"], 0);
  EXPECT_FALSE(TryTick(lazy->C()));
  hub->Stop();
}

TEST(Polytick, SlowReaderKeepsTheLatestTickAndCountsDrops) {
  auto& clock = NewClock(rt::WallTime(seconds(1700000000)));
  auto hub = New(seconds(1), seconds(1), clock);
  auto a = hub->Subscribe("a");
  auto b = hub->Subscribe("b");
  auto& ach = a->C();
  auto& bch = b->C();
  Tick(clock);  // alignment
  for (int i = 0; i < 3; ++i) {
    Tick(clock);
    ASSERT_TRUE(TryTick(bch)) << "b reads every tick";
  }
  auto latest = TryTick(ach);
  ASSERT_TRUE(latest);
  // a held tick 1, then ticks 2 and 3 each replaced the held one: two drops, and the queued value
  // is the latest, equal to the clock's current time.
  EXPECT_EQ(*latest, clock.Now());
  EXPECT_FALSE(TryTick(ach));
  EXPECT_EQ(hub->Dropped(), 2);
  auto details = hub->DroppedDetails();
  EXPECT_EQ(details, (std::map<std::string, int64_t>{{"a", 2}, {"b", 0}, {"ticker", 2}}));
  hub->Stop();
}

TEST(Polytick, ResubscribingReplacesTheFirstSubscriber) {
  auto& clock = NewClock(rt::WallTime(seconds(1700000000)));
  auto hub = New(seconds(1), seconds(1), clock);
  auto first = hub->Subscribe("x");
  first->C();
  Tick(clock);
  Tick(clock);
  // After alignment, the second Tick fills first's slot and the third replaces it, so x has
  // dropped one.
  Tick(clock);  // one tick held, one dropped
  auto second = hub->Subscribe("x");
  EXPECT_TRUE(first->C().closed());
  EXPECT_EQ(hub->DroppedDetails()["x"], 1) << "inherits the first one's count";
  first->Unsubscribe();
  EXPECT_TRUE(hub->IsSubscribed("x")) << "the old subscriber must not remove the new one";
  second->Unsubscribe();
  EXPECT_FALSE(hub->IsSubscribed("x"));
  hub->Stop();
}

TEST(Polytick, StopAndFinishSignals) {
  auto& clock = NewClock();
  {
    auto hub = New(seconds(1), seconds(1), clock);
    hub->Stop();
    EXPECT_TRUE(hub->Stopped());
    EXPECT_TRUE(hub->StopCh()->closed());
    EXPECT_TRUE(hub->FinishCh()->closed()) << "nobody subscribed: finished at once";
    hub->Stop();  // harmless
  }
  auto hub = New(seconds(1), seconds(1), clock);
  auto a = hub->Subscribe("a");
  auto b = hub->DrySubscribe("b");
  EXPECT_TRUE(b->C().closed()) << "a dry subscription never delivers";
  EXPECT_TRUE(hub->IsSubscribed("b"));
  hub->Stop();
  // The dry subscriber b and a are still registered, so FinishCh stays open until both leave.
  EXPECT_FALSE(hub->FinishCh()->closed());
  a->Unsubscribe();
  EXPECT_FALSE(hub->FinishCh()->closed());
  b->Unsubscribe();
  EXPECT_TRUE(hub->FinishCh()->closed());
  auto late = hub->Subscribe("late");
  EXPECT_TRUE(late->C().closed()) << "subscribing after Stop gives a closed queue";
  EXPECT_EQ(a->C().recv(), std::nullopt);
}

TEST(Polytick, StopClosesTheQueuesOfRegisteredSubscribers) {
  auto& clock = NewClock(rt::WallTime(seconds(1700000000)));
  auto hub = New(seconds(1), seconds(1), clock);
  auto a = hub->Subscribe("a");
  auto& ch = a->C();
  Tick(clock);
  hub->Stop();
  // The only Tick was the alignment one, so nothing is queued and recv reports the close rather
  // than a held tick.
  EXPECT_EQ(ch.recv(), std::nullopt) << "a reader blocked on its queue learns the hub stopped";
  EXPECT_TRUE(hub->IsSubscribed("a"));
  EXPECT_EQ(hub->DroppedDetails().count("a"), 1u) << "still named at shutdown until it unsubscribes";
}

}  // namespace
}  // namespace qx::polytick
