#include "core/runtime/stage.h"

#include <gtest/gtest.h>

#include <vector>

namespace qx::rt {
namespace {

std::vector<int> drain(Chan<int>& ch) {
  std::vector<int> got;
  while (true) {
    std::optional<int> v;
    if (ch.try_recv(v) != RecvStatus::kOk) return got;
    got.push_back(*v);
  }
}

// Put says when the batch is full; the batch arrives whole and in order, and
// the stage starts the next one empty.
TEST(Stage, PutSaysWhenTheLimitIsReachedAndSendToHandsOnInOrder) {
  Chan<int> ch(16);
  Stage<int> s(3);
  std::vector<bool> full;
  for (int v : {1, 2, 3}) full.push_back(s.Put(v));
  EXPECT_EQ(full, (std::vector<bool>{false, false, true}));
  EXPECT_EQ(s.size(), 3u);
  EXPECT_EQ(s.SendTo(ch), 0u);
  EXPECT_TRUE(s.empty());
  EXPECT_FALSE(s.Put(4)) << "a new batch counts from zero";
  EXPECT_EQ(s.SendTo(ch), 0u);
  EXPECT_EQ(drain(ch), (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(s.SendTo(ch), 0u) << "nothing waits: nothing is sent";
  EXPECT_TRUE(drain(ch).empty());
}

// What the receiving side does not take is answered as lost, and the stage is
// empty afterwards either way.
TEST(Stage, HandOnAnswersWhatWasNotTaken) {
  struct Case {
    const char* name;
    size_t capacity;
    bool closed;
    size_t lost;
  };
  for (const Case& c : {Case{"room for all", 8, false, 0}, Case{"room for two", 2, false, 3},
                        Case{"closed", 8, true, 5}}) {
    Chan<int> ch(c.capacity);
    if (c.closed) ch.close();
    Stage<int> s;
    for (int v = 0; v < 5; ++v) EXPECT_FALSE(s.Put(v)) << c.name << ": no limit";
    EXPECT_EQ(s.HandOn([&ch](std::vector<int>& b) { return ch.try_send_many(b); }), c.lost) << c.name;
    EXPECT_TRUE(s.empty()) << c.name;
    EXPECT_EQ(drain(ch).size(), 5 - c.lost) << c.name;
  }
  Chan<int> closed(4);
  closed.close();
  Stage<int> s(10);
  s.Put(7);
  s.Put(8);
  EXPECT_EQ(s.SendTo(closed), 2u) << "a closed queue takes nothing, without waiting";
}

}  // namespace
}  // namespace qx::rt
