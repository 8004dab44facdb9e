// The digester against its frozen reference (the pass as it was before its
// loop was made faster): the same digest, verb, tags, comment text and
// truncation flag, byte for byte, on every query text of the repository's
// captures and on a random corpus, at limits that cut tokens in every place.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "core/digest/digest.h"
#include "core/digest/testing/capture_texts.h"
#include "core/digest/testing/reference_digest.h"
#include "tests/support/paths.h"

namespace qx::digest {
namespace {

// Random queries made of the tokens the digester treats specially, in every
// case and spacing, and of stray bytes.
std::string RandomQuery(std::mt19937& rng) {
  static const std::vector<std::string> tokens = {
      "SELECT", "select", "Select", "INSERT", "into", "VALUES", "values", "value", "FIELD", "field", "in", "IN",
      "null", "NULL", "true", "false", "FALSE", "from", "where", "and", "set", "update", "t", "ks.t", "x_1",
      "deadbeef", "abc123", "_a1b2", "col_9f", "t1", "1", "42", "-7", "+3", "1.5", ".5", "1e10", "2.5E-3", "0x1F",
      "0b101", "0xZZ", "12ab", "'a'", "'it''s'", "'x' 'y'", "'unterminated", "\"q\"", "\"a\"'b'", "'esc\\'d'",
      "b'01'", "X'ff'", "/* app=web user=bob */", "/**/", "/*! exec */", "/* unterminated", "-- line\n",
      "--x", "// line\n", "/", "*", "(", ")", "((", "))", ",", ";", ".", "=", "<", ">", "!", "!=", ":=", "?", "$1",
      ":a", "[", "]", "{", "}", "+", "-", "#", "%", "`", "\t", "\n", "  ", " ", "\xc3\xa9", "\x80", "\x01",
      "123e4567-e89b-12d3-a456-426614174000", "ABCDEF01-abcd-ABCD-1234-123456789abc", "in (", "values (",
      "(select", "(SELECT a FROM t)", "f(1)", "f(2)", "(1)(2)", "qxopts=x",
  };
  std::string q;
  const int n = static_cast<int>(rng() % 40);
  for (int i = 0; i < n; ++i) {
    if (rng() % 10 == 0) {
      q.push_back(static_cast<char>(rng() % 256));
    } else {
      q += tokens[rng() % tokens.size()];
    }
    if (rng() % 3 == 0) q.push_back(' ');
  }
  return q;
}

void ExpectSame(const std::string& query, const Options& o, SqlDigestFlags flags) {
  std::string a = query, b = query;
  Result got = DigestWith(o, std::span<char>(a.data(), a.size()), flags);
  Result want = reference::DigestWith(o, std::span<char>(b.data(), b.size()), flags);
  ASSERT_EQ(got.digest, want.digest) << "query [" << query << "] max " << o.maxDigestLen << " flags " << flags;
  ASSERT_EQ(got.verb, want.verb) << query;
  ASSERT_EQ(got.tags, want.tags) << query;
  ASSERT_EQ(got.comments, want.comments) << query;
  ASSERT_EQ(got.truncated, want.truncated) << query;
}

const std::int64_t kLimits[] = {0, 1, 2, 5, 9, 10, 12, 13, 20, 33, 64, 100, 2048, kMaxDigestLenUnlimited};

TEST(DigestDifferential, CaptureQueryTexts) {
  size_t n = 0;
  for (const char* name :
       {"cqltrace-v3-load.pcap", "cqltrace-v3-simple.pcap", "ndpi-v4-session.pcap", "ndpi-v4-v5-handshakes.pcap",
        "packetbeat-v4-compressed.pcap", "packetbeat-v4-create-index.pcap", "packetbeat-v4-create-keyspace.pcap",
        "packetbeat-v4-create-table.pcap", "packetbeat-v4-insert.pcap", "packetbeat-v4-mixed-frame.pcap",
        "packetbeat-v4-select.pcap", "packetbeat-v4-select-via-index.pcap", "packetbeat-v4-trace-err.pcap"}) {
    for (const std::string& q : corpus::QueryTexts(testsupport::Testdata(name))) {
      ++n;
      for (std::int64_t max : kLimits) {
        Options o;
        o.maxDigestLen = max;
        ExpectSame(q, o, kCassa);
        ExpectSame(q, o, kCassa | kCaptureComments);
      }
    }
  }
  EXPECT_GT(n, 100u);
}

TEST(DigestDifferential, RandomCorpus) {
  std::mt19937 rng(20240611);
  for (int i = 0; i < 100000; ++i) {
    const std::string q = RandomQuery(rng);
    Options o;
    o.maxDigestLen = kLimits[rng() % std::size(kLimits)];
    if (rng() % 8 == 0) o.collapsibleIdPrefix = {"tmp_", "X"};
    if (rng() % 8 == 0) o.stopwords = {"where", "?"};
    if (rng() % 8 == 0) o.blacklistedTags = {"user"};
    if (rng() % 8 == 0) o.tagDelimiters = ":,";
    const SqlDigestFlags flags = rng() % 2 == 0 ? kCassa : (kCassa | kCaptureComments);
    ExpectSame(q, o, flags);
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace qx::digest
