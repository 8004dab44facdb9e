/*
 * Runs each option kind through `Set` and `String` against the strconv and time grammars, checking
 * the stored text form and the error text together, since a refused text must leave the earlier
 * value in place. It also checks how the list and choice kinds cut, refuse and keep their
 * contents, and that `NumErrorText` and `ParseUint` with an explicit base report as described. The
 * kind table is driven through `Make`, which hands out a fresh wrapper over a variable reset to 7
 * before every case.
 */
#include "config/value.h"

#include <gtest/gtest.h>

#include <limits>

namespace qx::config {
namespace {

// Each kind reports Go flag's error text for a text that does not parse and
// then keeps the value it had (7 here), never the zero of its kind or its
// limit: a layer that ignores such a value leaves the option as it was.
struct KindCase {
  const char* kind;
  const char* text;
  // Text form read back after `Set`, whether or not it was accepted; a refused case expects the
  // starting value, so "7", "7ns" or "true".
  const char* stored;  // text form afterwards
  // Expected `err.String()` when the text is refused.
  const char* error;   // nullptr: accepted
};

// The variables are static so the returned wrapper's pointer outlives this call. They are reset on
// every call, so no case sees what an earlier one stored. Only one returned value should be used
// at a time, since the next call resets the same variables. The bool starts true, and any unknown
// kind name falls through to a duration.
std::unique_ptr<Value> Make(const std::string& kind) {
  static bool b;
  static int64_t i;
  static uint64_t u;
  static double f;
  static std::chrono::nanoseconds d;
  b = true;
  i = 7;
  u = 7;
  f = 7;
  d = std::chrono::nanoseconds(7);
  if (kind == "bool") return std::make_unique<BoolValue>(&b);
  if (kind == "int") return std::make_unique<Int64Value>(&i);
  if (kind == "uint") return std::make_unique<Uint64Value>(&u);
  if (kind == "float") return std::make_unique<Float64Value>(&f);
  return std::make_unique<DurationValue>(&d);
}

TEST(ValueKinds, SetAndTextForm) {
  const KindCase cases[] = {
      {"bool", "T", "true", nullptr},
      {"bool", "True", "true", nullptr},
      {"bool", "1", "true", nullptr},
      {"bool", "FALSE", "false", nullptr},
      {"bool", "f", "false", nullptr},
      {"bool", "yes", "true", "parse error"},
      {"bool", "tRUE", "true", "parse error"},
      {"int", "-42", "-42", nullptr},
      {"int", "+42", "42", nullptr},
      {"int", "0x1F", "31", nullptr},
      {"int", "0X1f", "31", nullptr},
      {"int", "010", "8", nullptr},
      {"int", "0", "0", nullptr},
      {"int", "08", "7", "parse error"},
      {"int", "0x", "7", "parse error"},
      {"int", "1_000", "7", "parse error"},
      {"int", " 1", "7", "parse error"},
      {"int", "", "7", "parse error"},
      {"int", "9223372036854775807", "9223372036854775807", nullptr},
      {"int", "9223372036854775808", "7", "value out of range"},
      {"int", "-9223372036854775808", "-9223372036854775808", nullptr},
      {"int", "-9223372036854775809", "7", "value out of range"},
      {"uint", "18446744073709551615", "18446744073709551615", nullptr},
      {"uint", "18446744073709551616", "7", "value out of range"},
      {"uint", "-1", "7", "parse error"},
      {"uint", "+1", "7", "parse error"},
      {"float", "360", "360", nullptr},
      {"float", "0.5", "0.5", nullptr},
      {"float", "1e6", "1e+06", nullptr},
      {"float", "-.5E-1", "-0.05", nullptr},
      {"float", "0.00001", "1e-05", nullptr},
      {"float", "1.", "1", nullptr},
      {"float", ".", "7", "parse error"},
      {"float", "1e", "7", "parse error"},
      {"float", "abc", "7", "parse error"},
      {"float", "1e999", "7", "value out of range"},
      {"float", "-1e999", "7", "value out of range"},
      {"duration", "300ms", "300ms", nullptr},
      {"duration", "1h30m", "1h30m0s", nullptr},
      {"duration", "1.5s", "1.5s", nullptr},
      {"duration", "-2m", "-2m0s", nullptr},
      {"duration", "+5s", "5s", nullptr},
      {"duration", "0", "0s", nullptr},
      {"duration", "-0", "0s", nullptr},
      {"duration", "10us", "10\xc2\xb5s", nullptr},
      {"duration", "10\xc2\xb5s", "10\xc2\xb5s", nullptr},
      {"duration", "10\xce\xbcs", "10\xc2\xb5s", nullptr},
      {"duration", ".5h", "30m0s", nullptr},
      {"duration", "5", "7ns", "parse error"},
      {"duration", "5d", "7ns", "parse error"},
      {"duration", "", "7ns", "parse error"},
      {"duration", "s", "7ns", "parse error"},
      {"duration", "2562047h47m16.854775807s", "2562047h47m16.854775807s", nullptr},
      {"duration", "2562048h", "7ns", "parse error"},
  };
  // Each case gets a fresh value from `Make`, so the expected stored text is always relative to
  // the starting 7 (or true).
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " <- \"" + c.text + "\"");
    auto v = Make(c.kind);
    rt::Error err = v->Set(c.text);
    // Checked even on error: this is what proves a refused text keeps the old value rather than
    // zero or a limit.
    EXPECT_EQ(v->String(), c.stored);
    if (c.error == nullptr) {
      EXPECT_FALSE(err);
    } else {
      EXPECT_EQ(err.String(), c.error);
    }
  }
}

TEST(ValueKinds, StringSliceCutsAtCommasWithoutTrimming) {
  StringSlice s{"x", "y"};
  EXPECT_EQ(s.String(), "x,y");
  // The space after the comma survives, giving " b", because pieces are never trimmed.
  EXPECT_FALSE(s.Set("a, b"));
  EXPECT_EQ(s.items, (std::vector<std::string>{"a", " b"}));
  // The leading, doubled and trailing commas yield empty pieces, which are dropped, leaving {"a",
  // "b"}.
  EXPECT_FALSE(s.Set(",a,,b,"));
  EXPECT_EQ(s.items, (std::vector<std::string>{"a", "b"}));
  // An empty result is refused and leaves the list as it was.
  EXPECT_EQ(s.Set(",").String(), "empty list");
  EXPECT_EQ(s.items, (std::vector<std::string>{"a", "b"}));
  // An empty text is refused the same way as a text made only of commas.
  EXPECT_EQ(s.Set("").String(), "empty list");
  EXPECT_EQ(s.items, (std::vector<std::string>{"a", "b"}));
}

TEST(ValueKinds, StringChooseIsCaseSensitiveAndKeepsItsChoiceOnError) {
  // The choice starts at `first`; "false" and "true" are the other allowed values.
  StringChoose c = NewStringChoose("auto", {"false", "true"});
  EXPECT_EQ(c.String(), "auto");
  EXPECT_FALSE(c.Set("true"));
  EXPECT_EQ(c.String(), "true");
  EXPECT_EQ(c.Set("maybe").String(), "value not allowed");
  // Matching is exact: "TRUE" is refused although "true" is allowed.
  EXPECT_EQ(c.Set("TRUE").String(), "value not allowed");
  // Both refusals left the earlier choice "true" in place.
  EXPECT_EQ(c.String(), "true");
}

TEST(StrconvTexts, NumErrorReadsAsGo) {
  // With base 16 given, the "0x" prefix is not accepted, so "x" is a syntax error.
  EXPECT_EQ(NumErrorText("ParseUint", "0x1F", ParseUint("0x1F", 16).err),
            "strconv.ParseUint: parsing \"0x1F\": invalid syntax");
  // Seventeen hex digits need 65 bits, so the value overflows uint64 and reports a range error.
  EXPECT_EQ(NumErrorText("ParseUint", "1ffffffffffffffff", ParseUint("1ffffffffffffffff", 16).err),
            "strconv.ParseUint: parsing \"1ffffffffffffffff\": value out of range");
  // An explicit base takes no prefix and treats a leading 0 as a digit.
  EXPECT_EQ(ParseUint("00000000000000ff", 16).value, 255u);
  // With base 10 the leading 0 is an ordinary digit, so "010" is ten, not octal eight.
  EXPECT_EQ(ParseUint("010", 10).value, 10u);
}

}  // namespace
}  // namespace qx::config
