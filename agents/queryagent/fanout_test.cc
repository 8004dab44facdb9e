#include "agents/queryagent/fanout.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "agents/queryagent/testing/metrics_test_util.h"
#include "tests/support/log_capture.h"

namespace qx::queryagent {
namespace {

using testutil::FakeEvent;

std::vector<query::QueryEventPtr> Events(int n) {
  std::vector<query::QueryEventPtr> out;
  for (int i = 0; i < n; ++i) {
    FakeEvent e;
    e.id = static_cast<uint64_t>(i);
    out.push_back(testutil::Share(e));
  }
  return out;
}

// Every event of the queue until it is closed.
std::vector<query::QueryEventPtr> Drain(query::QueryEventChan& ch) {
  std::vector<query::QueryEventPtr> got;
  while (ch.recv_many(got, 64)) {
  }
  return got;
}

TEST(FanOut, BlockingOutputGetsEveryEventWhileTheDroppingOneTakesWhatFits) {
  testsupport::LogCapture logs(log::DEBUG);
  auto input = std::make_shared<query::QueryEventChan>(1024);
  FanOutputs fo = FanOut(input, 4, 1, 1);
  ASSERT_EQ(fo.outputs.size(), 2u);
  EXPECT_EQ(fo.outputs[0]->cap(), 4u);
  EXPECT_EQ(fo.outputs[1]->cap(), 4u);
  std::vector<query::QueryEventPtr> metrics;
  std::thread reader([&] { metrics = Drain(*fo.outputs[0]); });

  const auto events = Events(100);
  for (const auto& e : events) ASSERT_TRUE(input->send(e));
  input->close();
  reader.join();  // ends because the fan-out closed its output

  EXPECT_EQ(metrics, events) << "all events, in order, the same objects";
  // The sampling output was never read: it holds the first events that fitted.
  const auto sampled = Drain(*fo.outputs[1]);
  EXPECT_EQ(sampled, std::vector<query::QueryEventPtr>(events.begin(), events.begin() + 4));
  EXPECT_EQ(fo.dropped->load(), 96u);
  EXPECT_TRUE(logs.HasLine("DEBUG", "Fanout did not write to channel!"));
}

TEST(FanOut, BlockFanoutDeliversEveryEventToBothOutputs) {
  auto input = std::make_shared<query::QueryEventChan>(16);
  FanOutputs fo = FanOut(input, 8, 2, 0);
  ASSERT_EQ(fo.outputs.size(), 2u);
  std::vector<query::QueryEventPtr> a, b;
  std::thread ra([&] { a = Drain(*fo.outputs[0]); });
  std::thread rb([&] { b = Drain(*fo.outputs[1]); });
  const auto events = Events(5000);
  std::thread producer([&] {
    for (const auto& e : events) input->send(e);
    input->close();
  });
  producer.join();
  ra.join();
  rb.join();
  EXPECT_EQ(a, events);
  EXPECT_EQ(b, events);
  EXPECT_EQ(fo.dropped->load(), 0u);
}

TEST(FanOut, ClosingTheInputClosesEveryOutput) {
  auto input = std::make_shared<query::QueryEventChan>(4);
  FanOutputs fo = FanOut(input, 4, 1, 2);
  ASSERT_EQ(fo.outputs.size(), 3u);
  input->close();
  for (const auto& out : fo.outputs) EXPECT_TRUE(Drain(*out).empty());
  for (const auto& out : fo.outputs) EXPECT_TRUE(out->closed());
}

}  // namespace
}  // namespace qx::queryagent
