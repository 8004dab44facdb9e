/*
 * Checks warm-up, smoothing, and the factory's choice of type and decay against hand-worked
 * numbers.
 */
#include "ewma/ewma.h"

#include <gtest/gtest.h>

namespace qx::ewma {
namespace {

TEST(VariableEWMA, WarmsUpOnTenSamplesThenSmooths) {
  auto avg = NewMovingAverage(5.0);
  ASSERT_NE(dynamic_cast<VariableEWMA*>(avg.get()), nullptr);
  const double y = 6, x = 3;
  for (int i = 0; i < 10; ++i) avg->Add(y);
  EXPECT_EQ(avg->Value(), 0) << "reads 0 during the warm-up";
  avg->Add(x);
  // Age 5 gives decay 1/3, and the ten 6s average to 6, so 3/3 + 12/3 = 5.
  EXPECT_DOUBLE_EQ(avg->Value(), x / 3 + 2 * y / 3);
  avg->Add(0);
  EXPECT_DOUBLE_EQ(avg->Value(), (x / 3 + 2 * y / 3) * 2 / 3);
}

TEST(VariableEWMA, WarmupStartsFromTheMeanOfTheFirstTen) {
  VariableEWMA avg(1.0 / 3);
  for (int i = 1; i <= 10; ++i) avg.Add(i);  // mean 5.5
  avg.Add(1);
  // A sum of 55 over ten samples is 5.5, and 1/3 + 11/3 = 4.
  EXPECT_DOUBLE_EQ(avg.Value(), 1.0 / 3 + 5.5 * 2 / 3);
}

TEST(VariableEWMA, SetEndsTheWarmup) {
  VariableEWMA avg(0.5);
  avg.Set(4);
  EXPECT_EQ(avg.Value(), 4);
  avg.Add(2);
  // With decay 0.5, 2*0.5 + 4*0.5 = 3.
  EXPECT_DOUBLE_EQ(avg.Value(), 3);
}

TEST(SimpleEWMA, TakesFirstSampleThenMovesTwoThirtyFirsts) {
  auto avg = NewMovingAverage();
  ASSERT_NE(dynamic_cast<SimpleEWMA*>(avg.get()), nullptr);
  avg->Add(10);
  EXPECT_EQ(avg->Value(), 10);
  avg->Add(41);
  // 10 + (41 - 10) * 2/31 = 12.
  EXPECT_DOUBLE_EQ(avg->Value(), 10 + 31 * 2.0 / 31);
  EXPECT_NE(dynamic_cast<SimpleEWMA*>(NewMovingAverage(30.0).get()), nullptr);
}

TEST(NewMovingAverage, DecayStaysWithinZeroAndOne) {
  struct Case {
    double age, decay;
  } cases[] = {{5, 1.0 / 3}, {1, 1}, {0.5, 1}, {0, 1}, {-3, 1}, {9, 0.2}};
  for (const auto& c : cases) {
    auto avg = NewMovingAverage(c.age);
    auto* v = dynamic_cast<VariableEWMA*>(avg.get());
    ASSERT_NE(v, nullptr) << c.age;
    EXPECT_DOUBLE_EQ(v->decay(), c.decay) << c.age;
  }
}

}  // namespace
}  // namespace qx::ewma
