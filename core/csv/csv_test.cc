/*
 * Tests field quoting row by row, and tests the Writer against a TestSink that records each
 * WriteAll and fails on demand. They check that the sink only ever receives whole rows. They also
 * check that failed writes are counted in LostRows while the Writer goes on working.
 */
#include "core/csv/csv.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qx::csv {
namespace {

std::string Row(const std::vector<std::string_view>& fields) {
  std::string out;
  AppendRecord(out, fields);
  return out;
}

TEST(Csv, QuotingTable) {
  struct Case {
    std::string field;
    std::string want;
  };
  const Case cases[] = {
      {"", ""},
      {"abc", "abc"},
      {"\\.", "\"\\.\""},
      {"\\.x", "\\.x"},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"\"", "\"\"\"\""},
      {"line1\nline2", "\"line1\nline2\""},
      {"cr\rhere", "\"cr\rhere\""},
      {"crlf\r\n", "\"crlf\r\n\""},
      {" leading blank", "\" leading blank\""},
      {"\tleading tab", "\"\tleading tab\""},
      {"\vvertical tab", "\"\vvertical tab\""},
      {"trailing blank ", "trailing blank "},
      {"in ner", "in ner"},
      {"\xc2\xa0nbsp", "\"\xc2\xa0nbsp\""},            // U+00A0
      {"\xc2\x85next line", "\"\xc2\x85next line\""},  // U+0085
      {"\xe2\x80\x83"
       "em space",
       "\"\xe2\x80\x83"
       "em space\""},  // U+2003
      {"\xe3\x80\x80"
       "ideographic",
       "\"\xe3\x80\x80"
       "ideographic\""},  // U+3000
      {"\xe2\x80\x8b"
       "zero width",
       "\xe2\x80\x8b"
       "zero width"},                    // U+200B is no space
      {"\xa0not utf8", "\xa0not utf8"},  // a lone byte, not U+00A0
      {"\xc2", "\xc2"},
      {"semi;colon", "semi;colon"},
      {"'single'", "'single'"},
  };
  for (const auto& c : cases) {
    // Each field forms a row of its own, so the expected text is the field's form plus the line
    // feed.
    EXPECT_EQ(Row({c.field}), c.want + "\n") << c.field;
  }
  EXPECT_EQ(Row({"a", "", "b c", "d,e"}), "a,,b c,\"d,e\"\n");
  EXPECT_EQ(Row({}), "\n");
  std::string semi;
  // With ';' as the separator, the comma is an ordinary byte and only the field holding ';' is
  // quoted.
  AppendRecord(semi, {"a;b", "c,d"}, ';');
  EXPECT_EQ(semi, "\"a;b\";c,d\n");
}

// Records what it is given; fails when told to.
struct TestSink : Sink {
  // Both are pointers into the test's own variables, so the test can read the writes and flip fail
  // after the sink has moved into the Writer.
  std::vector<std::string>* writes;
  bool* fail;
  TestSink(std::vector<std::string>* w, bool* f) : writes(w), fail(f) {}
  rt::Error WriteAll(std::string_view data) override {
    if (*fail) return rt::Error::New("disk full");
    writes->emplace_back(data);
    return {};
  }
};

TEST(Writer, WritesWholeRowsOnly) {
  std::vector<std::string> writes;
  bool fail = false;
  // A 16-byte buffer: rows are sized below so that it fills and overflows at known points.
  Writer w(std::make_unique<TestSink>(&writes, &fail), 16);
  ASSERT_FALSE(w.Write({"aaaa", "bbbb"}));  // 10 bytes
  EXPECT_TRUE(writes.empty());
  ASSERT_FALSE(w.Write({"cccc"}));  // 5 more: 15, still fits
  EXPECT_TRUE(writes.empty());
  ASSERT_FALSE(w.Write({"dd"}));  // 3 more would be 18: the buffer goes first
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0], "aaaa,bbbb\ncccc\n");
  // A row longer than the buffer is written on its own, after the buffer.
  ASSERT_FALSE(w.Write({"0123456789", "0123456789"}));
  ASSERT_EQ(writes.size(), 3u);
  EXPECT_EQ(writes[1], "dd\n");
  EXPECT_EQ(writes[2], "0123456789,0123456789\n");
  EXPECT_EQ(w.Buffered(), 0u);
  ASSERT_FALSE(w.Write({"e"}));
  ASSERT_FALSE(w.Flush());
  ASSERT_EQ(writes.size(), 4u);
  EXPECT_EQ(writes[3], "e\n");
  ASSERT_FALSE(w.Flush());  // nothing buffered, nothing written
  EXPECT_EQ(writes.size(), 4u);
}

TEST(Writer, FailedWritesLoseTheirRowsAndTheWriterGoesOn) {
  std::vector<std::string> writes;
  bool fail = true;
  Writer w(std::make_unique<TestSink>(&writes, &fail), 8);
  // "a\n" and "b\n" fit in the 8-byte buffer, so nothing reaches the failing sink yet.
  ASSERT_FALSE(w.Write({"a"}));
  ASSERT_FALSE(w.Write({"b"}));
  // The flush fails and both buffered rows are lost.
  EXPECT_TRUE(w.Flush());
  EXPECT_EQ(w.LostRows(), 2u);
  ASSERT_FALSE(w.Write({"c"}));
  // "dddddddd\n" is 9 bytes: 2 + 9 > 8 writes the buffer, which fails and loses "c" (3 lost). Then
  // 9 > 8 sends the row alone, which fails too (4 lost), and that error is returned.
  rt::Error e = w.Write({"dddddddd"});  // the buffer fails, then the long row itself
  ASSERT_TRUE(e);
  EXPECT_EQ(e.String(), "disk full");
  EXPECT_EQ(w.LostRows(), 4u);
  fail = false;
  ASSERT_FALSE(w.Write({"e"}));
  ASSERT_FALSE(w.Flush());
  // Only "e\n" arrives: lost rows are never written again.
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0], "e\n");
}

}  // namespace
}  // namespace qx::csv
