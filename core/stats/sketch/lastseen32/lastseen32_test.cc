/*
 * Exercises lastseen32 through its public calls: the row lengths NewSketch picks, the sizes it
 * refuses, ClampSize, and the read and write methods. The sketches use rows 2, 3, 5, 7, 11, 13 and
 * 17, where a key's cells can be worked out by hand.
 */
#include "core/stats/sketch/lastseen32/lastseen32.h"

#include <gtest/gtest.h>

#include <array>

namespace qx::lastseen32 {
namespace {

using Moduli = std::array<uint32_t, kRows>;

TEST(NewSketch, RowLengths) {
  struct Case {
    int64_t n;
    Moduli want;
  };
  // n=120 gives ceil(1200/7)=172, so the rows begin at the next prime, 173; n=128 gives 183 and
  // begins at 191.
  const Case cases[] = {
      {1, {2, 3, 5, 7, 11, 13, 17}},
      {120, {173, 179, 181, 191, 193, 197, 199}},
      {128, {191, 193, 197, 199, 211, 223, 227}},
      {7500, {10723, 10729, 10733, 10739, 10753, 10771, 10781}},
      {kMaxSize, {65437, 65447, 65449, 65479, 65497, 65519, 65521}},
  };
  for (const auto& c : cases) {
    auto [s, err] = NewSketch(c.n);
    ASSERT_FALSE(err) << c.n << ": " << err.String();
    EXPECT_EQ(s.Moduli(), c.want) << c.n;
  }
}

TEST(NewSketch, RefusesSizesItCannotServe) {
  // The extremes pass through the double product without overflow and are then refused by the
  // range check. INT64_MIN gives a negative m, while INT64_MAX and 1<<40 give an m far above
  // 65535.
  for (int64_t n : {int64_t{0}, int64_t{-1}, kMaxSize + 1, int64_t{1} << 40, INT64_MIN, INT64_MAX}) {
    auto r = NewSketch(n);
    ASSERT_FALSE(r.ok()) << n;
    EXPECT_EQ(r.err().String(), "NewSketch unsupported size");
  }
}

TEST(ClampSize, KeepsServedSizesAndBringsOthersToTheNearestEnd) {
  EXPECT_EQ(ClampSize(7500), 7500);
  EXPECT_EQ(ClampSize(0), 1);
  EXPECT_EQ(ClampSize(-5), 1);
  EXPECT_EQ(ClampSize(45806), kMaxSize);
  // The clamped extremes land on 1 and kMaxSize, and NewSketch serves both.
  for (int64_t n : {INT64_MIN, int64_t{0}, INT64_MAX}) EXPECT_TRUE(NewSketch(ClampSize(n)).ok()) << n;
}

TEST(Sketch, LookupUpdateAndLookupAndUpdate) {
  auto s = *NewSketch(1);
  const uint64_t k = 0x1234567890abcdefULL;
  EXPECT_EQ(s.Lookup(k), 0u);
  EXPECT_EQ(s.Lookup(99), 0u);
  EXPECT_FALSE(s.Update(k, 5)) << "the cells were empty";
  EXPECT_EQ(s.Lookup(k), 5u);
  EXPECT_TRUE(s.Update(k, 6)) << "all 7 cells were written before";
  EXPECT_EQ(s.Lookup(k), 6u);

  auto t = *NewSketch(1);
  EXPECT_EQ(t.LookupAndUpdate(0, 9), 0u);
  EXPECT_EQ(t.Lookup(0), 9u);
  // Key 0 falls in cell 0 of every row, and the row lengths printed show the layout for n=1.
  EXPECT_EQ(t.String(),
            "Modulus 2: [9 0]\n"
            "Modulus 3: [9 0 0]\n"
            "Modulus 5: [9 0 0 0 0]\n"
            "Modulus 7: [9 0 0 0 0 0 0]\n"
            "Modulus 11: [9 0 0 0 0 0 0 0 0 0 0]\n"
            "Modulus 13: [9 0 0 0 0 0 0 0 0 0 0 0 0]\n"
            "Modulus 17: [9 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0]\n")
      << "LookupAndUpdate leaves the value in all 7 cells";
  EXPECT_EQ(t.LookupAndUpdate(0, 10), 9u);
}

TEST(Sketch, AnswerIsTheMinimumOverRowsAndCopiesShareCells) {
  auto s = *NewSketch(1);  // rows 2, 3, 5, 7, 11, 13, 17
  // 0 and 510510 (the product of the moduli up to 17) share every cell.
  s.Update(0, 100);
  EXPECT_EQ(s.Lookup(510510), 100u);
  // Key 1 lies in other cells than key 0 in every row: still unknown.
  EXPECT_EQ(s.Lookup(1), 0u);
  // Overwriting one of 0's cells with an older value lowers its answer.
  s.Update(2, 40);  // shares only the cell of the row of length 2 with key 0
  // Key 0's cells now hold 40 in the row of length 2 and 100 in the other six rows, so the minimum
  // is 40.
  EXPECT_EQ(s.Lookup(0), 40u);

  Sketch copy = s;
  copy.Update(77, 7);
  // The copy's write shows through s because both hold the same Rows.
  EXPECT_EQ(s.Lookup(77), 7u) << "a copy writes into the same cells";
}

TEST(Sketch, UseOfASketchWithoutRowsFaults) {
  Sketch s;
  // The throw comes from the rows() check, since a default sketch has no rows.
  EXPECT_THROW(s.Lookup(1), std::exception);
}

}  // namespace
}  // namespace qx::lastseen32
