/*
 * Checks that RunThisThreadOn restricts only the calling thread and the threads it starts
 * afterwards, by reading ProcessorsOf in a worker, in a thread the worker makes, and back in the
 * test's thread.
 */
#include "core/os/processors.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

namespace qx::os {
namespace {

// A thread alone: the others keep their processors.
TEST(Processors, RunThisThreadOnRestrictsTheCallingThreadOnly) {
  const std::vector<int> allowed = ProcessorsOf();
  // With one processor, a restriction to the last one could not be told apart from no change.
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
