#include "agents/queryagent/link/query_sample_record.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agents/queryagent/link/testing/sample_expect.h"
#include "core/gob/decoder.h"
#include "tests/gob/go_program.h"

namespace qx::queryagent {
namespace {

using api_client::QuerySample;
using testutil::GoLine;
using testutil::RichSample;

std::vector<uint8_t> Encode(gob::Encoder& enc, const QuerySample& s) {
  std::vector<uint8_t> out;
  rt::Error err = EncodeQuerySample(enc, s, out);
  EXPECT_FALSE(err) << err.String();
  return out;
}

// Go's own decoder reads our stream into structs with the companion's field
// types (Text a []byte, Plan an interface, FailedRules and ExplainError
// their struct types) and prints what it got.
TEST(QuerySampleRecord, GosDecoderReadsWhatWeWrite) {
  if (!testsupport::GobCheck::Available()) GTEST_SKIP() << "go is not installed (./dev setup installs golang-go); Go check skipped";
  std::vector<QuerySample> first;
  first.push_back(RichSample());
  QuerySample sparse;  // zero fields left out
  sparse.Query = 1;
  sparse.Text = "x";
  first.push_back(sparse);
  QuerySample nested = sparse;
  nested.Latency = 1e-06;
  nested.FailedRules = {std::make_shared<api_client::RuleResult>(api_client::RuleResult{"r1", "too slow"}),
                        std::make_shared<api_client::RuleResult>()};
  nested.ExplainError = std::make_shared<api_client::ExplainError>(api_client::ExplainError{-3, "no plan"});
  first.push_back(nested);
  QuerySample zeroExplain = sparse;
  zeroExplain.ExplainError = std::make_shared<api_client::ExplainError>();
  first.push_back(zeroExplain);
  QuerySample empty;  // every field zero
  first.push_back(empty);

  gob::Encoder enc;
  std::vector<uint8_t> stream0;
  for (const auto& s : first) {
    auto b = Encode(enc, s);
    stream0.insert(stream0.end(), b.begin(), b.end());
  }
  // A second connection: a new stream that defines its types again.
  gob::Encoder enc2;
  std::vector<uint8_t> stream1 = Encode(enc2, sparse);

  testsupport::GobCheck go;
  std::string out;
  ASSERT_TRUE(go.Build(&out)) << out;
  ASSERT_TRUE(go.Run({"decode-samples", go.WriteFile("s0", stream0), go.WriteFile("s1", stream1)}, &out)) << out;
  std::string want = "stream 0\n";
  for (const auto& s : first) want += GoLine(s);
  want += "stream 1\n" + GoLine(sparse);
  EXPECT_EQ(out, want);
}

TEST(QuerySampleRecord, ZeroFieldsAreLeftOutAndTypesAreDefinedOncePerStream) {
  gob::Encoder enc;
  QuerySample s;
  s.Query = 1;
  s.Text = "x";
  std::vector<uint8_t> first = Encode(enc, s);
  // Four type definitions, then the value: Query=1, Text="x" (field 8) and
  // nothing of the empty SampleError and the zero SampleWarnings.
  const std::vector<uint8_t> value = {0x08, 0xff, 0x82, 0x01, 0x01, 0x08, 0x01, 'x', 0x00};
  ASSERT_GT(first.size(), value.size());
  EXPECT_EQ(std::vector<uint8_t>(first.end() - value.size(), first.end()), value);
  EXPECT_EQ(Encode(enc, s), value) << "no definitions the second time";

  // The definitions, read back: QuerySample's fields carry the Go types.
  gob::Decoder d([&, pos = size_t{0}](uint8_t* b, size_t n) mutable -> rt::Result<size_t> {
    if (pos == first.size()) return rt::ErrEOF();
    const size_t k = std::min(n, first.size() - pos);
    std::copy(first.begin() + pos, first.begin() + pos + k, b);
    pos += k;
    return k;
  });
  uint64_t query = 0;
  std::vector<uint8_t> text;
  const gob::Field fields[] = {{"Query", &query}, {"Text", &text}};
  ASSERT_FALSE(d.Decode(fields));
  EXPECT_EQ(query, 1u);
  EXPECT_EQ(text, std::vector<uint8_t>{'x'});
  std::string asString;
  gob::Decoder again([&, pos = size_t{0}](uint8_t* b, size_t n) mutable -> rt::Result<size_t> {
    if (pos == first.size()) return rt::ErrEOF();
    const size_t k = std::min(n, first.size() - pos);
    std::copy(first.begin() + pos, first.begin() + pos + k, b);
    pos += k;
    return k;
  });
  const gob::Field textAsString[] = {{"Text", &asString}};
  EXPECT_TRUE(again.Decode(textAsString)) << "Text is bytes on the wire, not a string";
}

TEST(QuerySampleRecord, WhatCannotBeSentIsAnErrorThatChangesNothing) {
  QuerySample withPlan;
  withPlan.Plan = 42;
  QuerySample nullRule;
  nullRule.FailedRules.push_back(nullptr);
  for (const QuerySample* bad : {&withPlan, &nullRule}) {
    gob::Encoder enc;
    std::vector<uint8_t> out;
    rt::Error err = EncodeQuerySample(enc, *bad, out);
    ASSERT_TRUE(err);
    EXPECT_TRUE(out.empty());
    // The stream has defined nothing yet: the next sample brings the types.
    QuerySample ok;
    ok.Query = 5;
    EXPECT_GT(Encode(enc, ok).size(), 20u);
  }
  gob::Encoder enc;
  std::vector<uint8_t> out;
  EXPECT_NE(EncodeQuerySample(enc, withPlan, out).String().find("type not registered for interface"), std::string::npos);
}

}  // namespace
}  // namespace qx::queryagent
