/*
 * Checks the formatter against Go itself. ReadCases turns each line of testdata/cases.txt into a
 * Case with CaseReader, and GoProgram runs golden.go on the same file under the installed
 * toolchain. Go prints one hex-encoded result per case, in table order, and each result must equal
 * what Format produces byte for byte. The test is skipped when go is absent. Hand-written tables
 * then cover the bound on written widths and precisions, the ToArg conversions of C++ values, and
 * the public helpers.
 */
#include "core/gofmt/gofmt.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/utf8/utf8.h"
#include "tests/support/paths.h"
#include "tests/support/temp_dir.h"

namespace qx::gofmt {
namespace {

// ---- the case table shared with testdata/golden.go ----------------------------------

struct Case {
  // One-based line in cases.txt, set by ReadCases after parsing; 0 until then.
  int line = 0;
  std::string text;  // the line as written, for failure messages
  std::string fn;    // f, p or ln
  // Set only when fn is "f"; other cases have no format.
  std::string format;
  std::vector<Arg> args;
};

// Reads one case line; the grammar is described at the top of cases.txt.
class CaseReader {
 public:
  // Keeps its own copy of the line; parsing starts at byte 0 and moves pos_ forward only.
  explicit CaseReader(std::string s) : s_(std::move(s)) {}

  // A line is a function word, then for "f" a quoted format, then space-separated TYPE:value
  // tokens. For example, `f "%d" int:5` gives fn "f", format "%d" and one Int(5, 64, "int").
  Case Parse() {
    Case c;
    c.text = s_;
    c.fn = Bare();
    if (c.fn == "f") {
      SkipSpace();
      c.format = Quoted();
    }
    for (;;) {
      SkipSpace();
      // SkipSpace runs first, so trailing spaces end the loop instead of producing an empty token.
      if (pos_ >= s_.size()) break;
      c.args.push_back(ArgToken());
    }
    return c;
  }

 private:
  // ReadCases does not catch this, so a malformed line fails the whole test with the position and
  // the line.
  [[noreturn]] void Fail(const std::string& msg) const {
    throw std::runtime_error(msg + " at " + std::to_string(pos_) + " in: " + s_);
  }
  // The '\0' returned at the end of the line is what stops the list and map loops.
  char Peek() const { return pos_ < s_.size() ? s_[pos_] : '\0'; }
  void SkipSpace() {
    while (pos_ < s_.size() && s_[pos_] == ' ') ++pos_;
  }
  void Expect(char c) {
    if (Peek() != c) Fail(std::string("expected ") + c);
    ++pos_;
  }
  // Stops at the separators used by lists (','), maps ('='), points (';') and tokens (' '); it may
  // return an empty text.
  std::string Bare() {
    size_t start = pos_;
    while (pos_ < s_.size() && std::string_view(" ,=;").find(s_[pos_]) == std::string_view::npos) ++pos_;
    return s_.substr(start, pos_ - start);
  }
  // Takes exactly n characters as base-16 digits, so "41" gives 0x41.
  uint32_t Hex(size_t n) {
    if (pos_ + n > s_.size()) Fail("short escape");
    uint32_t v = static_cast<uint32_t>(std::stoul(s_.substr(pos_, n), nullptr, 16));
    pos_ += n;
    return v;
  }
  // A Go double-quoted literal.
  std::string Quoted() {
    Expect('"');
    std::string out;
    for (;;) {
      if (pos_ >= s_.size()) Fail("unterminated text");
      char c = s_[pos_++];
      if (c == '"') return out;
      if (c != '\\') {
        out += c;
        continue;
      }
      char e = s_[pos_++];
      switch (e) {
        case 'a': out += '\a'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'v': out += '\v'; break;
        case '\\': out += '\\'; break;
        case '"': out += '"'; break;
        case 'x': out += static_cast<char>(Hex(2)); break;
        case 'u': utf8::AppendRune(out, Hex(4)); break;
        case 'U': utf8::AppendRune(out, Hex(8)); break;
        default: Fail("unknown escape");
      }
    }
  }
  // Turns the table's short names into Go's spelling for the %T and %#v text of containers, so
  // "[]dur" becomes "[]time.Duration".
  static std::string GoTypeName(const std::string& t) {
    if (t == "dur") return "time.Duration";
    if (t == "any") return "interface {}";
    return t;
  }
  // TYPE is everything up to the next ':' ahead of pos_.
  Arg ArgToken() {
    size_t colon = s_.find(':', pos_);
    if (colon == std::string::npos) Fail("expected TYPE:");
    std::string type = s_.substr(pos_, colon - pos_);
    pos_ = colon + 1;
    return Value(type);
  }
  Arg Value(const std::string& type) {
    // For example, "[]int:1,2" gives two ints. Elements of "[]any" carry their own TYPE: prefix,
    // as in "[]any:int:1,string:\"a\"". A list ends at a space, at the end of the line or where no
    // comma follows.
    if (type.rfind("[]", 0) == 0) {
      std::string elem = type.substr(2);
      std::vector<Arg> items;
      while (Peek() != ' ' && Peek() != '\0') {
        items.push_back(elem == "any" ? ArgToken() : Value(elem));
        if (Peek() != ',') break;
        ++pos_;
      }
      return Arg::List(std::move(items), "[]" + GoTypeName(elem));
    }
    // For example, "map[string]int:\"b\"=2,\"a\"=1". The key type runs to the first ']'. Entries
    // are passed in written order; sorting is the formatter's job.
    if (type.rfind("map[", 0) == 0) {
      size_t end = type.find(']');
      std::string kt = type.substr(4, end - 4), vt = type.substr(end + 1);
      std::vector<std::pair<Arg, Arg>> entries;
      while (Peek() != ' ' && Peek() != '\0') {
        Arg k = Value(kt);
        Expect('=');
        Arg v = Value(vt);
        entries.emplace_back(std::move(k), std::move(v));
        if (Peek() != ',') break;
        ++pos_;
      }
      return Arg::Map(std::move(entries), "map[" + GoTypeName(kt) + "]" + GoTypeName(vt));
    }
    if (type == "nil") return Arg::Nil();
    if (type == "string") return Arg::String(Quoted());
    if (type == "bytes") {
      std::string b = Quoted();
      return Arg::Bytes(std::vector<uint8_t>(b.begin(), b.end()));
    }
    if (type == "err") return Arg::Error(Quoted());
    if (type == "label") return Arg::Stringer(Quoted(), "main.label");
    // Text with a ':' is read as IPv6; other text is read as IPv4 and stored in the 16-byte
    // IPv4-mapped form. "ip4" then keeps only the last 4 bytes. "nil" gives an empty slice, which
    // prints as "<nil>".
    if (type == "ip" || type == "ip4") {
      std::string text = Quoted();
      if (text == "nil") return Arg::IP({});
      std::vector<uint8_t> b(16);
      if (text.find(':') != std::string::npos) {
        if (inet_pton(AF_INET6, text.c_str(), b.data()) != 1) Fail("bad IPv6 address");
      } else {
        uint8_t v4[4];
        if (inet_pton(AF_INET, text.c_str(), v4) != 1) Fail("bad IPv4 address");
        b = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, v4[0], v4[1], v4[2], v4[3]};
      }
      if (type == "ip4") b.erase(b.begin(), b.begin() + 12);
      return Arg::IP(std::move(b));
    }
    // Raw bytes in hex, for lengths such as 5 that neither address form yields; a trailing odd
    // digit is dropped because each step needs two characters.
    if (type == "iphex") {
      std::string h = Quoted();
      std::vector<uint8_t> b;
      for (size_t i = 0; i + 1 < h.size(); i += 2) b.push_back(static_cast<uint8_t>(std::stoul(h.substr(i, 2), nullptr, 16)));
      return Arg::IP(std::move(b));
    }
    // For example, "point:3;\"x\"" gives main.point with X 3 and Name "x"; X is read bare up to
    // the ';'.
    if (type == "point") {
      Arg x = Value("int");
      Expect(';');
      std::string name = Quoted();
      return Arg::Struct("main.point", {{"X", x}, {"Name", Arg::String(name)}});
    }
    std::string text = Bare();
    if (type == "bool") {
      if (text != "true" && text != "false") Fail("bad bool");
      return Arg::Bool(text == "true");
    }
    // Text that does not parse as a number gives 0 with no error.
    if (type == "float64") return Arg::Float(std::strtod(text.c_str(), nullptr), 64);
    if (type == "float32") return Arg::Float(std::strtof(text.c_str(), nullptr), 32);
    if (type == "dur") return Arg::Dur(std::stoll(text));
    // "int" and "uint" are 64 bits, as on Go's 64-bit platforms. Base 0 in stoll and stoull
    // accepts 0x-prefixed hex in the table.
    static const std::map<std::string, int> kInts = {{"int", 64}, {"int8", 8}, {"int16", 16}, {"int32", 32}, {"int64", 64}};
    static const std::map<std::string, int> kUints = {{"uint", 64}, {"uint8", 8}, {"uint16", 16}, {"uint32", 32}, {"uint64", 64}};
    if (auto it = kInts.find(type); it != kInts.end()) return Arg::Int(std::stoll(text, nullptr, 0), it->second, it->first.c_str());
    if (auto it = kUints.find(type); it != kUints.end()) return Arg::Uint(std::stoull(text, nullptr, 0), it->second, it->first.c_str());
    Fail("unknown type " + type);
  }

  // The whole case line; pos_ is the index of the next unread byte.
  std::string s_;
  size_t pos_ = 0;
};

// Lines of only spaces and lines starting with '#' are skipped, but n counts every line so that
// Case::line matches the file. If the file cannot be opened, the result is empty and the caller's
// count check stops the test.
std::vector<Case> ReadCases(const std::string& path) {
  std::ifstream in(path);
  EXPECT_TRUE(in) << "cannot open " << path;
  std::vector<Case> cases;
  std::string line;
  for (int n = 1; std::getline(in, line); ++n) {
    if (line.find_first_not_of(' ') == std::string::npos || line[0] == '#') continue;
    Case c = CaseReader(line).Parse();
    c.line = n;
    cases.push_back(std::move(c));
  }
  return cases;
}

// Any fn other than "f" or "p" is treated as Sprintln.
std::string Format(const Case& c) {
  if (c.fn == "f") return SprintfArgs(c.format, c.args);
  if (c.fn == "p") return SprintArgs(c.args);
  return SprintlnArgs(c.args);
}

// Go writes each result in hex so that results holding newlines survive line splitting: "610a"
// gives "a\n".
std::string Unhex(const std::string& h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out += static_cast<char>(std::stoul(h.substr(i, 2), nullptr, 16));
  return out;
}

std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs golden.go with the installed Go toolchain; its caches live in a
// temporary directory that is removed afterwards.
class GoProgram {
 public:
  // command -v exits 0 only when go is on the PATH.
  static bool Available() { return std::system("command -v go >/dev/null 2>&1") == 0; }
  // Returns false with the error text in *out on failure.
  bool Run(const std::string& source, const std::string& input, std::string* out) {
    const std::string d = dir_.string();
    // HOME, GOCACHE and GOPATH point into the temporary directory and GOPROXY=off, so the run
    // writes nothing outside it and downloads nothing. Its stdout and stderr go to files that are
    // read back.
    std::string cmd = "cd '" + d + "' && env HOME='" + d + "' GOCACHE='" + d + "/cache' GOPATH='" + d +
                      "/gopath' GOFLAGS= GO111MODULE=auto GOPROXY=off go run '" + source + "' '" + input + "' > '" + d +
                      "/out' 2> '" + d + "/err'";
    int rc = std::system(cmd.c_str());
    // A nonzero exit, such as a compile error in golden.go, returns Go's stderr as the failure
    // message.
    if (rc != 0) {
      *out = ReadFile(dir_ / "err");
      return false;
    }
    *out = ReadFile(dir_ / "out");
    return true;
  }

 private:
  // Declared before dir_, so it is constructed first and dir_ can read its path.
  qx::testsupport::TempDir tmp_{"qx-gofmt"};
  std::filesystem::path dir_ = tmp_.path();
};

TEST(GofmtGolden, EveryCaseMatchesGoByteForByte) {
  if (!GoProgram::Available()) GTEST_SKIP() << "go is not installed (./dev setup installs golang-go); Go comparison skipped";
  const std::string dir = testsupport::SourceDir() + "/core/gofmt/testdata";
  std::vector<Case> cases = ReadCases(dir + "/cases.txt");
  // A lower bound on the table size, so that a truncated or unreadable cases.txt cannot pass with
  // few or no checks.
  ASSERT_GE(cases.size(), 250u) << "the case table lost lines";

  GoProgram go;
  std::string out;
  ASSERT_TRUE(go.Run(dir + "/golden.go", dir + "/cases.txt", &out)) << out;
  std::vector<std::string> want;
  std::istringstream lines(out);
  // The i-th line of Go's output is the result of the i-th case.
  for (std::string l; std::getline(lines, l);) want.push_back(Unhex(l));
  ASSERT_EQ(want.size(), cases.size()) << "Go printed a different number of results";

  int mismatches = 0;
  for (size_t i = 0; i < cases.size(); ++i) {
    std::string got = Format(cases[i]);
    if (got != want[i]) {
      ++mismatches;
      // Both texts are quoted so that control characters and bad bytes show in the message.
      ADD_FAILURE() << "cases.txt:" << cases[i].line << ": " << cases[i].text << "\n  go:  " << Quote(want[i])
                    << "\n  ours: " << Quote(got);
    }
  }
  EXPECT_EQ(mismatches, 0);
}

// A width or precision written in the format is held to the bound Go puts
// on a '*' operand (1e6): past it the verb is formatted without it, after
// "%!(BADWIDTH)" or "%!(BADPREC)", as Go does for such an operand. Go itself
// would pad to a written one of up to about 1e7 (the first case made the
// formatter's fuzz target time out with 16 MB of zeros); at 1e6 and below,
// and past its parse limit (NOVERB), the golden table holds Go's own output.
TEST(GofmtLimits, WrittenWidthAndPrecisionPastTheBound) {
  struct Row {
    std::string format;
    std::vector<Arg> args;
    std::string want;
  };
  // For example, "%08150815d" has the 0 flag and width 8150815, which is past 1e6. It gives
  // "%!(BADWIDTH)" and then the bytes unpadded as [0 1 255].
  const std::vector<Row> rows = {
      {"x=%08150815d;y", {Arg::Bytes({0, 1, 255})}, "x=%!(BADWIDTH)[0 1 255];y"},
      {"%1000001d|", {Arg::Int(1)}, "%!(BADWIDTH)1|"},
      {"%-10000009d|", {Arg::Int(5)}, "%!(BADWIDTH)5|"},
      {"%.1000001d|", {Arg::Int(1)}, "%!(BADPREC)1|"},
      {"%10000009.2f", {Arg::Float(3.14159)}, "%!(BADWIDTH)3.14"},
      {"%5.1000001s|", {Arg::String("abc")}, "%!(BADPREC)  abc|"},
      {"%1000001.1000001v|%d", {Arg::String("abc"), Arg::Int(2)}, "%!(BADWIDTH)%!(BADPREC)abc|2"},
      // The same as '*' operands, which Go refuses alike.
      {"%*d|", {Arg::Int(1000001), Arg::Int(1)}, "%!(BADWIDTH)1|"},
      {"%5.*s|", {Arg::Int(1000001), Arg::String("abc")}, "%!(BADPREC)  abc|"},
  };
  for (const Row& r : rows) EXPECT_EQ(SprintfArgs(r.format, r.args), r.want) << r.format;
  // Exactly 1e6 is still applied: 999999 spaces and then "7".
  EXPECT_EQ(Sprintf("%1000000d", 7).size(), 1000000u);
  // A precision of 1e6 pads the digits with zeros to 1e6 characters.
  EXPECT_EQ(Sprintf("%.1000000d", 7).size(), 1000000u);
}

// ---- conversions of C++ values -----------------------------------------------------

struct Celsius {
  double v;
  std::string String() const { return Sprintf("%.1fC", v); }
};
// It has only Error(), so ToArg makes it an error.
struct ParseError {
  std::string Error() const { return "bad input"; }
};
// Converted through its underlying int, so kBlue prints 7 under %v and %d.
enum class Color { kRed = 1, kBlue = 7 };

TEST(GofmtConversions, CppValuesPrintAsTheirGoCounterparts) {
  struct Row {
    std::string got, want;
  };
  // 0.1f prints "0.1" because a 32-bit float is shortened to float32 digits. uint8_t is unsigned
  // char, so %T shows "uint8". Sprint puts a space only between two operands that are not strings,
  // giving "a1 2bc3.5 true".
  const std::vector<Row> rows = {
      {Sprintf("%v %d %v", 42, int64_t{-7}, uint64_t{18446744073709551615ull}), "42 -7 18446744073709551615"},
      {Sprintf("%v %v", 0.1f, 0.1), "0.1 0.1"},
      {Sprintf("%v", 1e6), "1e+06"},
      {Sprintf("%T %T %T", 1, int64_t{1}, uint8_t{1}), "int int64 uint8"},
      {Sprintf("%s|%q", std::string("a b"), std::string_view("x\n")), "a b|\"x\\n\""},
      {Sprintf("%s", "literal"), "literal"},
      {Sprintf("%v", static_cast<const char*>(nullptr)), "<nil>"},
      {Sprintf("%v %v", std::optional<int>(), std::optional<int>(3)), "<nil> 3"},
      {Sprintf("%v", std::shared_ptr<std::string>()), "<nil>"},
      {Sprintf("%v|%#v|%T", std::vector<int>{1, 2}, std::vector<int>{1, 2}, std::vector<int>{}), "[1 2]|[]int{1, 2}|[]int"},
      {Sprintf("%q|%#v", std::vector<std::string>{"a", "b"}, std::vector<std::string>{"a"}), "[\"a\" \"b\"]|[]string{\"a\"}"},
      {Sprintf("%v|%#v", std::map<std::string, int>{{"b", 2}, {"a", 1}}, std::map<std::string, int>{{"a", 1}}),
       "map[a:1 b:2]|map[string]int{\"a\":1}"},
      {Sprintf("%v", std::map<int, std::vector<int>>{{2, {1}}, {1, {}}}), "map[1:[] 2:[1]]"},
      {Sprintf("%v %s", Duration{60'000'000'000}, Duration{1500}), "1m0s 1.5µs"},
      {Sprintf("%v %v", IP{{127, 0, 0, 1}}, IP{{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}), "127.0.0.1 2001:db8::1"},
      {Sprintf("%v|%x", std::vector<uint8_t>{1, 255}, std::vector<uint8_t>{1, 255}), "[1 255]|01ff"},
      {Sprintf("%v", std::runtime_error("disk full")), "disk full"},
      {Sprintf("%v|%5s|", Celsius{21.55}, Celsius{-1}), "21.6C|-1.0C|"},
      {Sprintf("%v", ParseError{}), "bad input"},
      {Sprintf("%v %d", Color::kBlue, Color::kRed), "7 1"},
      {Sprint("a", 1, 2, "b", std::string("c"), 3.5, true), "a1 2bc3.5 true"},
      {Sprint(), ""},
      {Sprintln("a", 1, nullptr), "a 1 <nil>\n"},
      {Sprintf("%d %s", 1), "1 %!s(MISSING)"},
      {Sprintf("%d", "x", 2), "%!d(string=x)%!(EXTRA int=2)"},
  };
  for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i].got, rows[i].want) << "row " << i;
}

TEST(GofmtHelpers, PublicHelpersFollowStrconvAndTime) {
  struct Row {
    std::string got, want;
  };
  // The bits argument decides "shortest": a float widened to a double needs 17 digits when read as
  // 64 bits. 'f' with precision 0 rounds 2.5 to even, giving "2". In EscapeShort, "é" is two
  // bytes, so with max 3 only "ab" fits whole. Each invalid byte counts as one byte of s, so four
  // \x80 bytes fit in max 4.
  const std::vector<Row> rows = {
      {FormatFloat(1e6, 'g', -1, 64), "1e+06"},
      {FormatFloat(123456, 'g', -1, 64), "123456"},
      {FormatFloat(0.1, 'g', -1, 32), "0.1"},
      {FormatFloat(0.1, 'g', -1, 64), "0.1"},
      {FormatFloat(static_cast<float>(0.1), 'g', -1, 64), "0.10000000149011612"},
      {FormatFloat(2.5, 'f', 0, 64), "2"},
      {FormatFloat(1234.5678, 'e', 3, 64), "1.235e+03"},
      {FormatFloat(-0.0, 'f', -1, 64), "-0"},
      {FormatFloat(std::nan(""), 'g', -1, 64), "NaN"},
      {FormatFloat(1, 'x', -1, 64), "0x1p+00"},
      {Quote("tab\there\x01\xff"), "\"tab\\there\\x01\\xff\""},
      {Quote("\u00e9\u200b"), "\"\u00e9\\u200b\""},
      {QuoteShort("abcdef", 4), "\"abcd\"..."},
      {QuoteShort("abcd", 4), "\"abcd\""},
      // Only what %q would escape, as %q escapes it; quotes, backslashes and
      // printable runes stay.
      {EscapeUnprintable("plain \"text\" \\n"), "plain \"text\" \\n"},
      {EscapeUnprintable(std::string("esc\x1b[2J cr\r lf\n tab\t nul\x00 del\x7f", 30)),
       "esc\\x1b[2J cr\\r lf\\n tab\\t nul\\x00 del\\x7f"},
      {EscapeUnprintable("bad \xff\xfe utf-8 \xe2\x82"), "bad \\xff\\xfe utf-8 \\xe2\\x82"},
      {EscapeUnprintable("\u00e9t\u00e9 \u2028 \u202e rtl \u0085"), "\u00e9t\u00e9 \\u2028 \\u202e rtl \\u0085"},
      // Escaped and cut: short texts whole, long ones before a character
      // that does not fit whole, then "...".
      {EscapeShort("a\nb", 3), "a\\nb"},
      {EscapeShort("abc\x1b[31mdef", 5), "abc\\x1b[..."},
      {EscapeShort("ab\u00e9", 3), "ab..."},
      {EscapeShort("ab\u00e9", 4), "ab\u00e9"},
      {EscapeShort("\u20ac\u20ac", 5), "\u20ac..."},
      {EscapeShort("\x80\x80\x80\x80\x80", 4), "\\x80\\x80\\x80\\x80..."},
      {EscapeShort(std::string(300, 'x')), std::string(kLoggedTextMax, 'x') + "..."},
      {DurationString(0), "0s"},
      {DurationString(-1), "-1ns"},
      {DurationString(3'723'000'000'000), "1h2m3s"},
      {IPString({}), "<nil>"},
      {IPString(std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 168, 0, 1}), "192.168.0.1"},
  };
  // The row index in the message identifies which entry failed.
  for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i].got, rows[i].want) << "row " << i;
}

}  // namespace
}  // namespace qx::gofmt
