#include "core/os/processors.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace qx::os {
namespace {

TEST(Processors, PickTakesSoManyOfTheAllowedOnesOrNoneWhenNothingIsToRestrict) {
  const std::vector<int> allowed = ProcessorsOf();
  ASSERT_FALSE(allowed.empty());
  EXPECT_TRUE(PickProcessors(0).empty());
  EXPECT_TRUE(PickProcessors(allowed.size()).empty());
  EXPECT_TRUE(PickProcessors(allowed.size() + 5).empty());
  if (allowed.size() < 3) GTEST_SKIP() << "needs 3 processors, has " << allowed.size();
  for (size_t n : {size_t{1}, allowed.size() - 1}) {
    const std::vector<int> got = PickProcessors(n);
    ASSERT_EQ(got.size(), n);
    EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
    EXPECT_EQ(std::adjacent_find(got.begin(), got.end()), got.end()) << "no processor twice";
    for (int cpu : got) EXPECT_NE(std::find(allowed.begin(), allowed.end(), cpu), allowed.end()) << cpu;
  }
}

// Every thread of the process is restricted: one that runs already and one
// made afterwards.
TEST(Processors, RunOnRestrictsEveryThreadAlsoTheOnesMadeLater) {
  const std::vector<int> allowed = ProcessorsOf();
  if (allowed.size() < 2) GTEST_SKIP() << "needs 2 processors, has " << allowed.size();
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  pid_t earlierTid = 0;
  std::thread earlier([&] {
    std::unique_lock lk(mu);
    earlierTid = static_cast<pid_t>(syscall(SYS_gettid));
    cv.notify_all();
    cv.wait(lk, [&] { return done; });
  });
  {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return earlierTid != 0; });
  }
  const std::vector<int> one = PickProcessors(1);
  ASSERT_EQ(one.size(), 1u);
  ASSERT_FALSE(RunOnProcessors(one));
  EXPECT_EQ(ProcessorsOf(0), one);
  EXPECT_EQ(ProcessorsOf(earlierTid), one);
  std::vector<int> later;
  std::thread([&] { later = ProcessorsOf(0); }).join();
  EXPECT_EQ(later, one);
  {
    std::lock_guard lk(mu);
    done = true;
  }
  cv.notify_all();
  earlier.join();
  // Back to every processor, for the tests that follow in this process.
  ASSERT_FALSE(RunOnProcessors(allowed));
  EXPECT_EQ(ProcessorsOf(0), allowed);
  EXPECT_FALSE(RunOnProcessors({})) << "nothing to restrict is no error";
}

// A thread alone: the others keep their processors.
TEST(Processors, RunThisThreadOnRestrictsTheCallingThreadOnly) {
  const std::vector<int> allowed = ProcessorsOf();
  if (allowed.size() < 2) GTEST_SKIP() << "needs 2 processors, has " << allowed.size();
  std::vector<int> inside, made;
  std::thread([&] {
    ASSERT_FALSE(RunThisThreadOn({allowed.back()}));
    inside = ProcessorsOf();
    std::thread([&] { made = ProcessorsOf(); }).join();
  }).join();
  EXPECT_EQ(inside, std::vector<int>{allowed.back()});
  EXPECT_EQ(made, std::vector<int>{allowed.back()}) << "a thread it makes takes its processors";
  EXPECT_EQ(ProcessorsOf(), allowed) << "the other threads keep theirs";
}

}  // namespace
}  // namespace qx::os
