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

// The main loop copies plain text (words, single spaces, commas, dots
// between words) 16, 32 or 48 bytes at a time, and near the limit through the
// 16 bytes that end there. Each token with a rule of its own is put at every
// offset across those windows, after text that shrinks the output (so that
// the window is written back shifted) or not, with and without text after
// it, at limits that end the input there or cut it.
TEST(DigestDifferential, TokensAtEveryWindowOffset) {
  const std::string filler =
      "abc de fgh ij klmno pq rstu vw xyz ab cd ef gh ijk lm nop qrs tu v wxy zab cde";
  const std::vector<std::string> leads = {"", "'abcdef' ", "'abcdefghijklmnopqrstuvwxyz' ", "x = 1 ",
                                          "SELECT "};
  const std::vector<std::string> tokens = {
      "true", "TRUE", "xtrue", "false", "xfalse", "null", "xnull", "Null", "e", "l", "ue", "se", "ll",
      "_ab1", "_abc", "a_b", "_e1", "x_F2", "_", "a.b", "a .b", "a. b", ".5", "a.5", ".", "..", "  ", "\t",
      " \n ", ",", ", ", "'x'", "b'1'", "x'ab'", "(select 1)", "(select", "( select a)", "x1", "12ab",
      "deadbeef-dead-beef-dead-beefdeadbeef", "in (1, 2)", "values (1)", "true)", "=null", "= null",
      "tru/**/e", "t/**/rue", "f/**/alse", "fa/**/lse", "n/**/ull", "nu/**/ll", "a/*k=v*/b", "-- c\n",
      "// c\n", "+", "-", "*", "/", "\xc3\xa9", "\x01", "?",
  };
  std::size_t n = 0;
  for (const std::string& lead : leads) {
    for (std::size_t pad = 0; pad <= 70; ++pad) {
      const std::string prefix = lead + filler.substr(0, pad);
      for (const std::string& token : tokens) {
        for (const std::string& q : {prefix + token, prefix + token + " rest of it"}) {
          const auto size = static_cast<std::int64_t>(q.size());
          for (std::int64_t max :
               {kMaxDigestLenUnlimited, size, size - 1, std::int64_t{20}, std::int64_t{40}}) {
            Options o;
            o.maxDigestLen = max;
            for (SqlDigestFlags flags : {kCassa, SqlDigestFlags{0}}) {
              ExpectSame(q, o, flags);
              if (HasFatalFailure()) return;
              ++n;
            }
          }
        }
      }
    }
  }
  EXPECT_GT(n, 300000u);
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
