/*
 * Checks that a task started by Go is listed while it runs, with its thread id, starter name,
 * start time and an id. It also checks that its per-name count rises by one and that it is
 * unlisted once its function returns. The task blocks on release until the test closes it, so the
 * listing can be inspected. Closing ended shows the function reached its end.
 */
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "core/runtime/chan.h"
#include "core/runtime/task.h"

namespace qx::rt {
namespace {

std::optional<TaskInfo> FindTask(const std::string& name) {
  for (const TaskInfo& t : RunningTasks()) {
    if (t.name == name) return t;
  }
  return std::nullopt;
}

TEST(TaskRegistry, ListsATaskWhileItRunsWithItsThreadAndStarter) {
  // Read before the start, so the later check expects exactly one more start under this name,
  // whatever ran before.
  const uint64_t before = TasksStartedByName()["registry-probe-task"];
  SetThreadName("registry-test");
  auto release = MakeChan<Unit>(0);
  auto ended = MakeChan<Unit>(0);
  std::atomic<pid_t> tid{0};
  const auto t0 = std::chrono::system_clock::now();
  Go("registry-probe-task", [&tid, release, ended] {
    tid = static_cast<pid_t>(::syscall(SYS_gettid));
    release->recv();
    ended->close();
  });
  while (tid == 0 || !FindTask("registry-probe-task")) std::this_thread::yield();

  std::optional<TaskInfo> t = FindTask("registry-probe-task");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->tid, tid.load());
  // Go reads the starter's name on the calling thread, so this is the name set just above.
  EXPECT_EQ(t->parent, "registry-test");
  EXPECT_GE(t->started, t0);
  EXPECT_GT(t->id, 0u);
  EXPECT_EQ(TasksStartedByName()["registry-probe-task"], before + 1);
  // Start order is kept.
  auto all = RunningTasks();
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end(), [](const TaskInfo& a, const TaskInfo& b) { return a.id < b.id; }));

  release->close();
  ended->recv();
  // Unlisted just after the function returns.
  while (FindTask("registry-probe-task")) std::this_thread::yield();
  EXPECT_EQ(TasksStartedByName()["registry-probe-task"], before + 1);
}

}  // namespace
}  // namespace qx::rt
