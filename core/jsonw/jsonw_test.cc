/*
 * Tests the JSON writer against exact expected text. It covers string escaping for fixed cases,
 * and for random bytes checked by an independent parser. It also covers float formatting and
 * errors, comma placement in nested containers, and base64.
 */
#include "core/jsonw/jsonw.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <random>

namespace qx::jsonw {
namespace {

std::string Quoted(std::string_view s) {
  std::string out;
  AppendString(out, s);
  return out;
}

TEST(JsonwString, EscapesAsGoDoes) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\x00\x01\x08\x0c\x1f", 5), R"("\u0000\u0001\u0008\u000c\u001f")"},
      {"<script>&amp;</script>", R"("\u003cscript\u003e\u0026amp;\u003c/script\u003e")"},
      {"\x7f/'", "\"\x7f/'\""},  // DEL, slash and apostrophe stay as they are
      {"h\xc3\xa9llo \xe2\x82\xac \xf0\x9f\x98\x80", "\"h\xc3\xa9llo \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"a\xe2\x80\xa8"
       "b\xe2\x80\xa9",
       R"("a\u2028b\u2029")"},
      // Every invalid byte becomes one U+FFFD; the valid rest is kept.
      {"\xff", R"("\ufffd")"},
      {"a\x80"
       "b",
       R"("a\ufffdb")"},
      {"\xc3", R"("\ufffd")"},                                // truncated two-byte sequence
      {"\xe2\x82", R"("\ufffd\ufffd")"},                      // truncated three-byte sequence
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                      // overlong '/'
      {"\xe0\x80\xaf", R"("\ufffd\ufffd\ufffd")"},            // overlong
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // surrogate U+D800
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"\xf0\x9f\x98", R"("\ufffd\ufffd\ufffd")"},            // truncated four-byte sequence
      {"\xc3\xa9\xff\xc3\xa9", "\"\xc3\xa9\\ufffd\xc3\xa9\""},
  };
  // PrintToString shows the input's raw bytes in escaped form when a case fails.
  for (const auto& c : cases) EXPECT_EQ(Quoted(c.in), c.want) << testing::PrintToString(c.in);
}

TEST(JsonwString, RandomBytesAlwaysGiveValidJsonThatKeepsValidText) {
  // The fixed seed makes every run use the same 2000 inputs.
  std::mt19937 rng(7);
  for (int round = 0; round < 2000; ++round) {
    // Inputs have lengths 0..39 and any byte values, NUL and invalid UTF-8 included.
    std::string in(rng() % 40, '\0');
    for (auto& ch : in) ch = static_cast<char>(rng() % 256);
    const std::string out = Quoted(in);
    // Passing false turns off exceptions, so a parse failure yields a discarded value, which is
    // checked next.
    nlohmann::json parsed = nlohmann::json::parse(out, nullptr, false);
    ASSERT_FALSE(parsed.is_discarded()) << out;
    ASSERT_TRUE(parsed.is_string());
    // Without invalid bytes the text survives exactly.
    if (out.find("\\ufffd") == std::string::npos) {
      EXPECT_EQ(parsed.get<std::string>(), in);
    }
  }
}

TEST(JsonwFloat, ShortestFormWithExponentBelowMinus4OrFrom6) {
  struct Case {
    double in;
    const char* want;
  };
  const Case cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {123456, "123456"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {1.5e-05, "1.5e-05"},
      {1e21, "1e+21"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
  };
  // Each case uses a fresh writer, so the output is the float alone with no comma.
  for (const auto& c : cases) {
    Writer w;
    w.Float(c.in);
    EXPECT_EQ(w.Str(), c.want) << c.in;
    EXPECT_FALSE(w.Err());
  }
}

TEST(JsonwFloat, NonFiniteValuesAreAnErrorNamingTheValue) {
  struct Case {
    double in;
    const char* want;
  };
  const Case cases[] = {
      {std::nan(""), "json: unsupported value: NaN"},
      {std::numeric_limits<double>::infinity(), "json: unsupported value: +Inf"},
      {-std::numeric_limits<double>::infinity(), "json: unsupported value: -Inf"},
  };
  for (const auto& c : cases) {
    Writer w;
    // The NaN at "c" comes after the failing value at "b", yet the error must still name b's
    // value; a = 1 shows a finite value sets no error.
    w.BeginObject().Key("a").Float(1).Key("b").Float(c.in).Key("c").Float(std::nan("")).EndObject();
    ASSERT_TRUE(w.Err());
    EXPECT_EQ(w.Err().String(), c.want);  // the first failure is kept
  }
}

TEST(JsonwWriter, NestsWithCommasOnlyBetweenMembers) {
  // Covers an empty array as a member, a container as an array element after a value, and the
  // largest uint64, which Uint writes unquoted.
  Writer w;
  w.BeginObject()
      .Key("a")
      .Int(-1)
      .Key("b")
      .BeginArray()
      .EndArray()
      .Key("c")
      .BeginArray()
      .Uint(18446744073709551615u)
      .BeginObject()
      .EndObject()
      .Null()
      .Bool(true)
      .EndArray()
      .Key("d")
      .UintString(5)
      .Key("e")
      .BeginObject()
      .Key("x")
      .Bool(false)
      .EndObject()
      .EndObject();
  // Commas appear only between siblings, never after an opening bracket or before a closing one.
  EXPECT_EQ(w.Str(), R"({"a":-1,"b":[],"c":[18446744073709551615,{},null,true],"d":"5","e":{"x":false}})");
  EXPECT_FALSE(w.Err());
}

TEST(JsonwBytes, StandardBase64WithPadding) {
  // RFC 4648 section 10, plus bytes that use '+' and '/'.
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xfb\xff\xbf", "+/+/"},
  };
  // Bytes wraps the base64 in quotes; the last case produces both '+' and '/'.
  for (const auto& c : cases) {
    Writer w;
    w.Bytes({reinterpret_cast<const uint8_t*>(c.in.data()), c.in.size()});
    EXPECT_EQ(w.Str(), "\"" + c.want + "\"") << c.in;
  }
}

}  // namespace
}  // namespace qx::jsonw
