#include "agents/proto/cassa/pending_budget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <thread>
#include <vector>

namespace qx::cassa {
namespace {

constexpr size_t kChunk = 64 << 10;
constexpr size_t kLimit = 1 << 20;

// Charges and releases on one task: what is charged is counted at once, the
// chunk taken beyond a charge is the task's credit and not counted, and a
// release keeps at most two chunks of credit.
TEST(ChunkedBudgetTest, ChargeReleaseAndCredit) {
  struct Step {
    const char* what;
    bool take;  // Take, else Give
    size_t bytes;
    bool ok;
    size_t charged;  // after the step
    size_t credit;
  };
  const Step steps[] = {
      {"a first charge takes a chunk more", true, 100, true, 100, kChunk},
      {"the next is paid from the credit", true, kChunk - 1, true, kChunk + 99, 1},
      {"a charge beyond the credit takes a chunk more again", true, 10, true, kChunk + 109, kChunk},
      {"a release goes to the credit", false, 109, true, kChunk, kChunk + 109},
      {"credit beyond two chunks goes back, one chunk kept", false, kChunk, true, 0, kChunk},
  };
  ChunkedBudget b(kLimit, kChunk);
  ChunkedBudget::Credit c(b);
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    if (s.take) {
      EXPECT_EQ(c.Take(s.bytes), s.ok);
    } else {
      c.Give(s.bytes);
    }
    EXPECT_EQ(b.Charged(), s.charged);
    EXPECT_EQ(c.credit(), s.credit);
  }
}

// The limit bounds what is charged and credited together: near it a charge
// takes no chunk more, and one that does not fit is refused without a trace.
TEST(ChunkedBudgetTest, RefusesBeyondTheLimit) {
  ChunkedBudget b(kLimit, kChunk);
  ChunkedBudget::Credit c(b);
  ASSERT_TRUE(c.Take(kLimit - 10));
  EXPECT_EQ(c.credit(), 0u);  // a chunk more would not fit
  EXPECT_TRUE(c.Fits(10));
  EXPECT_FALSE(c.Fits(11));
  EXPECT_FALSE(c.Take(11));
  EXPECT_EQ(b.Charged(), kLimit - 10);
  EXPECT_TRUE(c.Take(10));
  EXPECT_FALSE(c.Take(1));
  c.Give(kLimit);
  EXPECT_EQ(b.Charged(), 0u);
  EXPECT_TRUE(c.Fits(kLimit - kChunk));
  EXPECT_FALSE(c.Fits(kLimit + 1));
}

// What a task keeps as credit is not available to another, at most two
// chunks a task; a task that ends gives its credit back.
TEST(ChunkedBudgetTest, CreditOfOtherTasks) {
  ChunkedBudget b(kLimit, kChunk);
  ChunkedBudget::Credit other(b);
  {
    ChunkedBudget::Credit c(b);
    ASSERT_TRUE(c.Take(kChunk - 1));  // and a chunk of credit
    c.Give(kChunk - 1);               // two chunks less one: kept whole
    EXPECT_EQ(c.credit(), 2 * kChunk - 1);
    EXPECT_EQ(b.Charged(), 0u);
    EXPECT_TRUE(other.Fits(kLimit - (2 * kChunk - 1)));
    EXPECT_FALSE(other.Fits(kLimit - (2 * kChunk - 1) + 1));
  }
  EXPECT_TRUE(other.Fits(kLimit));
  EXPECT_TRUE(other.Take(kLimit));
}

// Tasks on several processors charging and releasing at once, often
// refused: what they hold charged together never exceeds the limit, and once
// they gave everything back and ended, nothing stays charged or credited.
TEST(ChunkedBudgetTest, BoundUnderSeveralTasks) {
  constexpr int kTasks = 8;
  constexpr int kRounds = 20000;
  ChunkedBudget b(kLimit, kChunk);
  std::atomic<size_t> holding{0};  // charged by all tasks and not given back
  std::atomic<size_t> over{0};
  std::atomic<int> refused{0};
  std::vector<std::thread> tasks;
  for (int t = 0; t < kTasks; ++t) {
    tasks.emplace_back([&, t] {
      ChunkedBudget::Credit c(b);
      std::vector<size_t> mine;
      uint32_t x = 2654435761u * static_cast<uint32_t>(t + 1);
      for (int i = 0; i < kRounds; ++i) {
        x = x * 1664525u + 1013904223u;
        const size_t n = 1 + (x >> 8) % (3 * kChunk);
        if ((x & 3) != 0 && c.Take(n)) {
          mine.push_back(n);
          if (holding.fetch_add(n) + n > kLimit) over.fetch_add(1);
        } else if ((x & 3) != 0) {
          refused.fetch_add(1);
        } else if (!mine.empty()) {
          holding.fetch_sub(mine.back());
          c.Give(mine.back());
          mine.pop_back();
        }
      }
      for (size_t n : mine) {
        holding.fetch_sub(n);
        c.Give(n);
      }
    });
  }
  for (auto& t : tasks) t.join();
  EXPECT_EQ(over.load(), 0u);
  EXPECT_GT(refused.load(), 0);  // the tasks did reach the limit
  EXPECT_EQ(b.Charged(), 0u);
  ChunkedBudget::Credit after(b);
  EXPECT_TRUE(after.Take(kLimit));  // the ended tasks' credit came back
}

}  // namespace
}  // namespace qx::cassa
