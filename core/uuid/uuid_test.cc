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
    const auto [s, err] = Rand(c.size);
    ASSERT_FALSE(err) << err.String();
    EXPECT_EQ(s.size(), c.chars) << "size " << c.size;
    EXPECT_TRUE(LowerHex(s)) << s;
  }
  EXPECT_EQ(Rand()->size(), 32u);
}

TEST(UuidTest, IdsDiffer) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) seen.insert(*Rand());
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

TEST(UuidTest, ShortReadsAndInterruptsAreRetried) {
  g_calls = 0;
  const auto [s, err] = Rand(4, Flaky);
  EXPECT_FALSE(err) << err.String();
  EXPECT_EQ(s, "abababab");
  EXPECT_EQ(g_calls, 5);
}

// A source that keeps failing gives an error and no id, never one of zeros;
// it is asked a few times first.
TEST(UuidTest, BrokenSourceIsAnErrorInsteadOfZeros) {
  g_calls = 0;
  const auto [s, err] = Rand(16, [](void*, unsigned long) -> long {
    ++g_calls;
    errno = EIO;
    return -1;
  });
  EXPECT_EQ(err.String(), "cannot read the system random source: input/output error");
  EXPECT_EQ(s, "");
  EXPECT_EQ(g_calls, 5);
}

}  // namespace
}  // namespace qx::uuid
