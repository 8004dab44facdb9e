/*
 * Unit tests for the byte scanners used by the digest pass. Each test feeds fixed inputs to one
 * scanner and checks the returned length or flag. The tests share no state and can run in any
 * order.
 */
#include "core/digest/scanners.h"

#include <gtest/gtest.h>

#include <string>

namespace qx::digest {
namespace {

TEST(ScannersTest, SkipHexLiteralSuffix) {
  struct Case {
    const char* out;
    std::size_t want;
  };
  // Counts trailing bytes that are hex digits or "?". For "table", the final "e" counts and "l"
  // stops the count, giving 1. For "x?_", the trailing "_" gives 0.
  const Case cases[] = {{"table", 1}, {"abc", 3}, {"tabl?", 1}, {"AB?f", 4},
                        {"x?_", 0},   {"", 0},    {"???", 3}};
  for (const Case& c : cases) EXPECT_EQ(skipHexLiteralSuffix(c.out), c.want) << c.out;
}

TEST(ScannersTest, HexLookahead) {
  // A true result needs at least one hex letter directly followed by a digit. "f0x" passes on
  // "f0", while "fff_1" fails because "_" comes between.
  for (const char* yes : {"abc123", "a1", "ABC9", "f0x"}) EXPECT_TRUE(hexLookahead(yes)) << yes;
  for (const char* no : {"abc", "ag1", "fff_1", "1", ""}) EXPECT_FALSE(hexLookahead(no)) << no;
}

TEST(ScannersTest, SkipHexOrUuidLiteral) {
  struct Case {
    std::string in;
    std::size_t want;
    bool uuid;
  };
  // Without a full 8-4-4-4-12 match, the result is the leading hex run with false. A 13-digit last
  // group gives 8. "abcdef0-1…" gives 7.
  const Case cases[] = {
      {"abcdef01-ABCD-abcd-1234-123456789abc", 36, true},
      {"abcdef01-ABCD-abcd-1234-123456789abc trailing", 36, true},
      {"abcdef01-ABCD-abcd-1234-123456789abcd", 8, false},  // 13 digits in the last group
      {"abcdef01-ABCD-abcd-1234-123456789ab", 8, false},    // 11 digits, too short
      {"abcdef01-ABCD-abcd-1234-123456789ab)", 8, false},   // 11 digits, long enough
      {"abcdef0-1ABCD-abcd-1234-123456789abc", 7, false},
      {"abcdef01-ABC-dabcd-1234-123456789abc", 8, false},
      {"abcdef012", 9, false},
      {"xyz", 0, false},
      {"", 0, false},
  };
  for (const Case& c : cases) {
    auto [n, uuid] = skipHexOrUuidLiteral(c.in);
    EXPECT_EQ(n, c.want) << c.in;
    EXPECT_EQ(uuid, c.uuid) << c.in;
  }
}

TEST(ScannersTest, IsValueTerminator) {
  // Bytes 0x80 and above are not word bytes, so they do not end a list.
  for (char c : std::string("aZ09_\"`#%*+-/<=>")) EXPECT_TRUE(isValueTerminator(c)) << c;
  for (char c : std::string(" \t\n(),.;?:'!$@[]{}\x80\xff")) EXPECT_FALSE(isValueTerminator(c)) << c;
}

TEST(ScannersTest, SkipStringliteral) {
  struct Case {
    std::string in;
    char quote;
    int second;
    std::size_t want;
  };
  // A quote after an even run of backslashes closes the literal, so "'a\\\\' x" gives 5. With a
  // second quote given, "\"a\" 'b'" continues across both quote kinds.
  const Case cases[] = {
      {"'abc'", '\'', -1, 5},
      {"'a''b' x", '\'', -1, 6},
      {"'a' 'b' x", '\'', -1, 7},
      {"'a'\n'b' x", '\'', -1, 7},
      {"'a'\t \n 'b' x", '\'', -1, 10},
      {"'a\\'b' x", '\'', -1, 6},
      {"'a\\\\' x", '\'', -1, 5},
      {"'a\\\\\\' x", '\'', -1, 8},  // odd run of backslashes: covers the rest
      {"'abc", '\'', -1, 4},
      {"'a' '", '\'', -1, 5},
      {"''", '\'', -1, 2},
      {"'", '\'', -1, 1},
      {"'a','b'", '\'', -1, 3},
      {"\"a\" 'b' x", '"', '\'', 7},
      {"\"a\" 'b' \"c\" x", '"', '\'', 11},
      {"\"a\" 'b' x", '"', -1, 3},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(skipStringliteral(c.in, c.quote, c.second), c.want) << c.in;
  }
}

TEST(ScannersTest, SkipNumberLiteral) {
  struct Case {
    std::string in;
    std::string out;  // digest written so far
    std::size_t want;
  };
  // The digest written so far decides a leading ".". ".5" after "x " gives 2, but after "x", "?",
  // "_" or "9" it gives 0. The prefix needs a lowercase x, so "0X1" gives 0.
  const Case cases[] = {
      {"123 ", "", 3},   {"123abc", "", 0},        {"12_3", "", 0},          {"-5", "", 2},
      {"- 5", "", 0},    {"1.5", "", 3},           {"1.", "", 2},            {".5", "x ", 2},
      {".5", "", 2},     {".5", "x", 0},           {".5", "?", 0},           {".5", "_", 0},
      {".5", "9", 0},    {"1.2.3", "", 3},         {"1E+5", "", 4},          {"1e-5x", "", 0},
      {"0x1F", "", 4},   {"0x)", "", 2},           {"0xg", "", 0},           {"0X1", "", 0},
      {"0b12", "", 4},   {"-0x1f", "", 5},         {"12345678-1234", "", 8}, {"123e4567-e89b", "", 8},
      {"5.e3", "", 4},   {".e3", "", 0},           {"1e", "", 2},            {"1e+", "", 3},
      {"0x", "", 2},     {"-", "", 0},             {"+", "", 0},             {"", "", 0},
      {"0X10", "", 0},   {"+.5", "x", 3},          {".", "", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(skipNumberLiteral(c.in, c.out), c.want) << c.in << " after [" << c.out << "]";
  }
}

TEST(ScannersTest, DigestValue) {
  struct Case {
    std::string in;
    std::string want;
  };
  // Non-word bytes before any written byte vanish, and each later run becomes one "_". So
  // "\xc3\xa9t\xc3\xa9" gives "t_".
  const Case cases[] = {
      {"web,", "web_"},        {"My.Web.App", "my_web_app"}, {"abc-123", "abc_123"},
      {"--", ""},              {"-a", "a"},                  {"a--b", "a_b"},
      {"a__b", "a__b"},        {"A_-B", "a_b"},              {"v-", "v_"},
      {"a b c", "a_b_c"},      {"\xc3\xa9t\xc3\xa9", "t_"},  {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(digestValue(c.in), c.want) << c.in;
}

TEST(ScannersTest, WhitespaceAndWords) {
  // Control bytes up to 0x20 count as whitespace, so all five leading bytes are skipped.
  EXPECT_EQ(skipWhitespace(std::string("\x01 \t\n\x20x", 6)), 5u);
  EXPECT_EQ(skipWhitespace("x "), 0u);
  EXPECT_EQ(skipWord("ab_9\xc3"), 4u);
  EXPECT_EQ(skipHexLiteral("09afAFg"), 6u);
  EXPECT_FALSE(isWordByte('\x80'));
  EXPECT_FALSE(isWhitespace('\x7f'));
}

}  // namespace
}  // namespace qx::digest
