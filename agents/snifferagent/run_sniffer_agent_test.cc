#include "agents/snifferagent/run_sniffer_agent.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "core/runtime/exit.h"
#include "core/runtime/task.h"
#include "tests/support/log_capture.h"
#include "tests/support/pcap_writer.h"

namespace qx::snifferagent {
namespace {

using std::chrono::seconds;

class Consumer : public sniffer::TcpConnectionHandler {
 public:
  void OnClear() override {}
  void OnReset() override {}
  bool OnRequest(sniffer::CaptureTime, sniffer::TcpReader*) override { return true; }
  bool OnResponse(sniffer::CaptureTime, sniffer::TcpReader*) override { return true; }
};

// A capture task of another device: the shutdown goes on as soon as its
// capture has ended, and the task itself ends the process ten seconds later
// unless the shutdown was faster.
TEST(CaptureTask, ShutdownWaitsForTheCaptureThenTheTaskForcesTheExit) {
  testsupport::LogCapture logs(log::INFO);
  auto status = std::make_shared<std::atomic<int>>(-1);
  rt::SetExitFuncForTest([status](int s) { *status = s; });
  // Both outlive the test: the parked tasks still refer to them.
  auto& clock = *new rt::ManualClock();
  auto& hubClock = *new rt::ManualClock();

  testsupport::PcapWriter w;
  testsupport::TcpConversation c("10.0.0.1", 40000, "127.0.0.1", 9042);
  w.Add(c.Request("q")).Add(c.Response("r"));
  auto [sn, err] = sniffer::NewTcpDumpSniffer(w.Finish(), "127.0.0.1:9042", {},
                                               [] { return std::make_unique<Consumer>(); });
  ASSERT_FALSE(err) << err.String();

  polytick::TickerPtr hub = polytick::New(seconds(1), seconds(1), hubClock);
  TaskTable tasks({.hub = hub, .dryRun = true, .clock = &clock, .program = "qx-cassa-query", .version = "1.0.0",
                   .goRobust = {}});
  tasks.Go(CaptureTask(sn, "sniffer.Run.QXtestDEV", "QXtestDEV", clock));
  tasks.Shutdown();  // returns: the capture of the file has ended
  EXPECT_EQ(tasks.Steps(), (std::vector<std::string>{"wait capture", "hub stop", "hub finished"}));
  EXPECT_FALSE(hub->IsSubscribed("sniffer.Run.QXtestDEV"));

  clock.AwaitSleepers(2);  // the exit timer (4 s) and the task's 10 s
  clock.Advance(seconds(10));
  while (rt::ExitCallsParkedForTest() < 2) std::this_thread::yield();
  EXPECT_EQ(status->load(), 0);
  EXPECT_TRUE(logs.HasLine("INFO", "Forcing exit from QXtestDEV sniffer")) << ::testing::PrintToString(logs.Lines());
}

}  // namespace
}  // namespace qx::snifferagent
