#include "agents/proto/tcp/sniffer/held_budget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace qx::sniffer {
namespace {

constexpr size_t kBudget = kHeldBudgetBytes;
constexpr size_t kSlack = kHeldAskedSlackBytes;

// A holder that holds what the test says and drops it all when the budget
// needs room.
class Holder final : public HeldHolder, public std::enable_shared_from_this<Holder> {
 public:
  static std::shared_ptr<Holder> New() { return std::make_shared<Holder>(); }
  void Hold(size_t n) { holdNow(n); }
  void Disown() { disown(); }
  bool Adopt() { return adoptHeld(); }
  void dropHeld() override {
    ++drops;
    holdNow(0);
    publishHeld();
  }
  int drops = 0;

 private:
  std::weak_ptr<HeldHolder> holderRef() override { return weak_from_this(); }
};

// Another task: runs what it is given, one call at a time, and answers the
// drops asked of it only when told to.
class Task {
 public:
  Task()
      : thread_([this] {
          SetDropAskedWake([this] { woken.fetch_add(1); });
          loop();
        }) {}
  ~Task() {
    Run(nullptr);
    thread_.join();
  }
  // Runs f on the task and waits for it; nullptr ends the task.
  void Run(std::function<void()> f) {
    std::unique_lock<std::mutex> lk(mu_);
    job_ = std::move(f);
    pending_ = true;
    cv_.notify_all();
    cv_.wait(lk, [&] { return !pending_; });
  }
  std::atomic<int> woken{0};

 private:
  void loop() {
    for (;;) {
      std::unique_lock<std::mutex> lk(mu_);
      cv_.wait(lk, [&] { return pending_; });
      std::function<void()> f = std::move(job_);
      const bool end = f == nullptr;
      if (f) f();
      pending_ = false;
      cv_.notify_all();
      if (end) return;
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::function<void()> job_;
  bool pending_ = false;
  std::thread thread_;
};

class HeldBudgetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(HeldBytes(), 0u);
    ResetHeldBytesPeak();
  }
  void TearDown() override { EXPECT_EQ(HeldBytes(), 0u); }
};

// The calling task's own holders: beyond the budget the oldest go first,
// and only as many as cover the excess.
TEST_F(HeldBudgetTest, OwnOldestHoldersGoFirst) {
  auto a = Holder::New(), b = Holder::New(), c = Holder::New();
  a->Hold(kBudget / 4);
  b->Hold(kBudget / 2);
  c->Hold(kBudget / 4);
  EXPECT_EQ(HeldBytes(), kBudget);
  EXPECT_EQ(a->drops + b->drops + c->drops, 0);
  c->Hold(kBudget / 4 + 1);  // one byte beyond
  EXPECT_EQ(a->drops, 1);
  EXPECT_EQ(b->drops + c->drops, 0);
  EXPECT_EQ(HeldBytes(), kBudget * 3 / 4 + 1);
  EXPECT_EQ(HeldBytesPeak(), kBudget + 1);
  b->Hold(0);
  c->Hold(0);
}

// Another task's older holder is asked of its task, which is woken and
// drops it at its next step; meanwhile the total may stay beyond the budget
// within the slack, and the asking task keeps its own.
TEST_F(HeldBudgetTest, OtherTasksAreAsked) {
  Task other;
  auto theirs = Holder::New(), mine = Holder::New();
  other.Run([&] { theirs->Hold(kBudget / 2); });
  mine->Hold(kBudget / 2 + 100);
  EXPECT_EQ(other.woken.load(), 1);
  EXPECT_EQ(theirs->drops + mine->drops, 0);
  EXPECT_GT(HeldBytes(), kBudget);
  mine->Hold(kBudget / 2 + 200);  // the pending drop covers it: not asked again
  EXPECT_EQ(other.woken.load(), 1);
  EXPECT_EQ(mine->drops, 0);
  bool asked = false;
  other.Run([&] {
    asked = DropsAsked();
    DropAskedHolders();
  });
  EXPECT_TRUE(asked);
  EXPECT_EQ(theirs->drops, 1);
  EXPECT_EQ(HeldBytes(), kBudget / 2 + 200);
  mine->Hold(0);
}

// Beyond the slack the asking task does not wait for the others: its own
// holders go too, oldest first.
TEST_F(HeldBudgetTest, BeyondTheSlackOwnHoldersGoToo) {
  Task other;
  auto theirs = Holder::New(), mine = Holder::New();
  other.Run([&] { theirs->Hold(kBudget); });
  mine->Hold(kSlack + 2);
  EXPECT_EQ(mine->drops, 1);
  EXPECT_EQ(theirs->drops, 0);
  EXPECT_EQ(other.woken.load(), 1);
  other.Run([&] { DropAskedHolders(); });
  EXPECT_EQ(theirs->drops, 1);
}

// A holder on its way to another task is dropped by that task when it takes
// it over; one whose task ended can be dropped by nobody, and leaves the
// total when it goes.
TEST_F(HeldBudgetTest, HoldersBetweenTasksAndOfEndedTasks) {
  auto moving = Holder::New(), mine = Holder::New();
  moving->Hold(kBudget / 2);
  moving->Disown();
  mine->Hold(kBudget / 2 + 1);
  EXPECT_EQ(moving->drops + mine->drops, 0);
  {
    Task taker;
    bool asked = false;
    taker.Run([&] { asked = moving->Adopt(); });
    EXPECT_TRUE(asked);
    taker.Run([&] { moving->dropHeld(); });
    // It holds again, beyond the budget: the older holder is this task's,
    // which is asked. Then the taker ends.
    taker.Run([&] { moving->Hold(kBudget / 2); });
  }
  EXPECT_TRUE(DropsAsked());
  DropAskedHolders();
  EXPECT_EQ(mine->drops, 1);
  EXPECT_EQ(HeldBytes(), kBudget / 2);
  mine->Hold(kBudget / 2 + 1);
  EXPECT_EQ(mine->drops, 2);  // the older holder's task has ended: nobody can drop it
  EXPECT_EQ(moving->drops, 1);
  EXPECT_EQ(HeldBytes(), kBudget / 2);
  moving.reset();
  EXPECT_EQ(HeldBytes(), 0u);
}

}  // namespace
}  // namespace qx::sniffer
