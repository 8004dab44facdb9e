/*
 * Checks the lastseen prime helpers against plain arithmetic. The packed bitmap of odd primes is
 * compared bit by bit with trial division. GetPrimesFrom is run over a table of start points and
 * counts, including starts that run past the last 16-bit prime.
 */
#include "core/stats/sketch/lastseen/lastseen.h"

#include <gtest/gtest.h>

#include <vector>

namespace qx::lastseen {
namespace {

// Tries every divisor d with d*d <= n; 0 and 1 are not prime.
bool IsPrimeByTrialDivision(uint32_t n) {
  if (n < 2) return false;
  for (uint32_t d = 2; d * d <= n; ++d) {
    if (n % d == 0) return false;
  }
  return true;
}

TEST(Bitprimes, EveryOddNumberBelow65536MatchesTrialDivision) {
  const auto& words = bitprimes();
  ASSERT_EQ(sizeof words, 4096u);
  for (uint32_t n = 1; n < 65536; n += 2) {
    // Each word covers 128 consecutive numbers with one bit per odd number, so n=131 is bit 1 of
    // word 1.
    const bool bit = (words[n / 128] >> ((n % 128) / 2)) & 1;
    ASSERT_EQ(bit, IsPrimeByTrialDivision(n)) << n;
  }
}

TEST(GetPrimesFrom, Table) {
  struct Case {
    uint16_t from;
    int count;
    std::vector<uint16_t> want;
  };
  // A start below 2 begins at 2, and a start that is prime is itself included. A count of 0 or
  // less gives nothing. Near the top, fewer primes than asked come back, since 65521 is the last
  // below 65536.
  const Case cases[] = {
      {0, 3, {2, 3, 5}},
      {2, 1, {2}},
      {2, 2, {2, 3}},
      {3, 3, {3, 5, 7}},
      {4, 2, {5, 7}},
      {10, 2, {11, 13}},
      {11, 1, {11}},
      {7500, 0, {}},
      {7500, -1, {}},
      {10715, 7, {10723, 10729, 10733, 10739, 10753, 10771, 10781}},
      {65500, 7, {65519, 65521}},
      {65535, 1, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GetPrimesFrom(c.from, c.count), c.want) << "from " << c.from << " count " << c.count;
  }
}

}  // namespace
}  // namespace qx::lastseen
