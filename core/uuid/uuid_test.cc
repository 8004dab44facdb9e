#include "core/uuid/uuid.h"

#include <gtest/gtest.h>

#include <errno.h>

#include <set>

#include "core/runtime/fault.h"

namespace qx::uuid {
namespace {

bool LowerHex(const std::string& s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

TEST(UuidTest, SizesAndAlphabet) {
  struct Case {
    int size;
    size_t chars;
  };
  for (const Case c : {Case{16, 32}, Case{8, 16}, Case{1, 2}, Case{0, 0}, Case{100, 200}}) {
    const std::string s = Rand(c.size);
    EXPECT_EQ(s.size(), c.chars) << "size " << c.size;
    EXPECT_TRUE(LowerHex(s)) << s;
  }
  EXPECT_EQ(Rand().size(), 32u);
}

TEST(UuidTest, IdsDiffer) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) seen.insert(Rand());
  EXPECT_EQ(seen.size(), 1000u);
  EXPECT_EQ(seen.count(std::string(32, '0')), 0u);
}

TEST(UuidTest, NegativeSizeIsAFault) { EXPECT_THROW(Rand(-1), rt::Fault); }

// A source that is interrupted once, then hands out one byte per call.
int g_calls = 0;
long Flaky(void* buf, unsigned long n) {
  if (g_calls++ == 0) {
    errno = EINTR;
    return -1;
  }
  if (n == 0) return 0;
  static_cast<unsigned char*>(buf)[0] = 0xAB;
  return 1;
}
long Broken(void*, unsigned long) {
  errno = EIO;
  return -1;
}

TEST(UuidTest, ShortReadsAndInterruptsAreRetried) {
  g_calls = 0;
  const std::string s = Rand(4, Flaky);
  EXPECT_EQ(s, "abababab");
  EXPECT_EQ(g_calls, 5);
}

TEST(UuidDeathTest, BrokenSourceEndsTheProcessInsteadOfZeros) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      { Rand(16, Broken); },
      testing::ExitedWithCode(1), "cannot read the system random source: input/output error");
}

}  // namespace
}  // namespace qx::uuid
