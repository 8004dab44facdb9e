#include "core/utf8/utf8.h"

#include <gtest/gtest.h>

#include <random>

namespace qx::utf8 {
namespace {

TEST(DecodeRune, AcceptsWhatGoAcceptsAndRefusesTheRest) {
  struct Case {
    std::string in;
    char32_t rune;
    size_t width;
  } cases[] = {
      {"", kRuneError, 0},
      {"a", 'a', 1},
      {std::string("\0", 1), 0, 1},
      {"\x7f", 0x7F, 1},
      {"\xc2\x80", 0x80, 2},                 // smallest two-byte
      {"\xdf\xbf", 0x7FF, 2},                // largest two-byte
      {"\xe0\xa0\x80", 0x800, 3},            // smallest three-byte
      {"\xed\x9f\xbf", 0xD7FF, 3},           // just below the surrogates
      {"\xee\x80\x80", 0xE000, 3},           // just above them
      {"\xef\xbf\xbd", 0xFFFD, 3},           // a real U+FFFD is three bytes wide
      {"\xf0\x90\x80\x80", 0x10000, 4},      // smallest four-byte
      {"\xf4\x8f\xbf\xbf", 0x10FFFF, 4},     // largest code point
      {"\xc3\xa9tail", 0xE9, 2},             // only the first rune
      {"\x80", kRuneError, 1},               // lone continuation byte
      {"\xc0\xaf", kRuneError, 1},           // overlong '/'
      {"\xc1\xbf", kRuneError, 1},           // overlong
      {"\xe0\x9f\xbf", kRuneError, 1},       // overlong three-byte
      {"\xed\xa0\x80", kRuneError, 1},       // surrogate U+D800
      {"\xf0\x8f\xbf\xbf", kRuneError, 1},   // overlong four-byte
      {"\xf4\x90\x80\x80", kRuneError, 1},   // above U+10FFFF
      {"\xf5\x80\x80\x80", kRuneError, 1},   // lead byte never used
      {"\xff", kRuneError, 1},
      {"\xc3", kRuneError, 1},               // truncated
      {"\xe2\x82", kRuneError, 1},           // truncated
      {"\xf0\x9f\x98", kRuneError, 1},       // truncated
      {"\xe2\x28\xa1", kRuneError, 1},       // bad second byte
      {"\xe2\x82\x28", kRuneError, 1},       // bad third byte
  };
  for (const auto& c : cases) {
    const Decoded d = DecodeRune(c.in);
    EXPECT_EQ(d.rune, c.rune) << testing::PrintToString(c.in);
    EXPECT_EQ(d.width, c.width) << testing::PrintToString(c.in);
  }
}

TEST(RuneCount, CountsEachInvalidByteAsOneRune) {
  struct Case {
    std::string in;
    size_t want;
  } cases[] = {
      {"", 0},
      {"abc", 3},
      {"h\xc3\xa9llo \xe2\x82\xac \xf0\x9f\x98\x80", 9},
      {"\xf0\x9f\x98", 3},
      {"a\xffz", 3},
  };
  for (const auto& c : cases) EXPECT_EQ(RuneCount(c.in), c.want) << testing::PrintToString(c.in);
}

TEST(AppendRune, EncodesValidRunesAndReplacesOthers) {
  struct Case {
    char32_t rune;
    std::string want;
  } cases[] = {
      {'a', "a"},
      {0xE9, "\xc3\xa9"},
      {0x20AC, "\xe2\x82\xac"},
      {0x1F600, "\xf0\x9f\x98\x80"},
      {0xD800, "\xef\xbf\xbd"},    // surrogate
      {0x110000, "\xef\xbf\xbd"},  // beyond the last code point
  };
  for (const auto& c : cases) {
    std::string out = "x";
    AppendRune(out, c.rune);
    EXPECT_EQ(out, "x" + c.want) << std::hex << static_cast<uint32_t>(c.rune);
  }
}

// Every valid rune survives encoding and decoding; random bytes always
// advance and decode to a valid rune.
TEST(DecodeRune, RoundTripsEveryCodePointAndAlwaysAdvances) {
  for (char32_t r = 0; r <= kMaxRune; ++r) {
    if (!ValidRune(r)) continue;
    std::string s;
    AppendRune(s, r);
    const Decoded d = DecodeRune(s);
    ASSERT_EQ(d.rune, r);
    ASSERT_EQ(d.width, s.size());
  }
  std::mt19937 rng(11);
  for (int round = 0; round < 5000; ++round) {
    std::string in(1 + rng() % 6, '\0');
    for (auto& ch : in) ch = static_cast<char>(rng() % 256);
    const Decoded d = DecodeRune(in);
    ASSERT_GE(d.width, 1u);
    ASSERT_LE(d.width, in.size());
    ASSERT_TRUE(ValidRune(d.rune));
    std::string back;
    AppendRune(back, d.rune);
    if (d.rune != kRuneError) {
      ASSERT_EQ(back, in.substr(0, d.width));
    }
  }
}

}  // namespace
}  // namespace qx::utf8
