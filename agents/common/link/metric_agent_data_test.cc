/*
 * Tests that DecodeMetricAgentData reads a stream of records, whether Go's own gob encoder or the
 * test helper wrote them, and stops with ErrEOF once the bytes run out. Each test wraps the bytes
 * in an in-memory decoder and collects records until the first error.
 */
#include "agents/common/link/metric_agent_data.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "agents/common/link/testing/link_test_util.h"
#include "tests/gob/go_program.h"

namespace qx::common {
namespace {

// Hands the decoder at most n bytes per read. src and pos are shared pointers so that every copy
// of the callable keeps one position. Once every byte is given, each further read returns ErrEOF.
gob::Decoder Over(std::vector<uint8_t> data) {
  auto src = std::make_shared<std::vector<uint8_t>>(std::move(data));
  auto pos = std::make_shared<size_t>(0);
  return gob::Decoder([src, pos](uint8_t* buf, size_t n) -> rt::Result<size_t> {
    if (*pos == src->size()) return rt::ErrEOF();
    const size_t k = std::min(n, src->size() - *pos);
    std::memcpy(buf, src->data() + *pos, k);
    *pos += k;
    return k;
  });
}

// Collects records until the first decode error, stores that error in *end and returns the records
// read before it.
std::vector<MetricAgentData> ReadAll(gob::Decoder& d, rt::Error* end) {
  std::vector<MetricAgentData> got;
  for (;;) {
    // A fresh record each round: fields a record leaves out are not touched, so a reused one would
    // keep the previous record's values, which the all-zero record would expose.
    MetricAgentData m;
    if (rt::Error err = DecodeMetricAgentData(d, &m)) {
      *end = err;
      return got;
    }
    got.push_back(m);
  }
}

// Go's encoder writes records of a type of its own with more fields than
// the three we read, of every kind gob has (maps, slices, arrays, nested
// structs, interfaces with a registered type, a GobEncoder); we read the
// three fields and skip the rest.
TEST(MetricAgentData, ReadsRecordsThatGosOwnEncoderWrote) {
  if (!testsupport::GobCheck::Available()) GTEST_SKIP() << "go is not installed (./dev setup installs golang-go); Go check skipped";
  testsupport::GobCheck go;
  std::string out;
  ASSERT_TRUE(go.Build(&out)) << out;
  const std::string file = go.dir() + "/vars.gob";
  ASSERT_TRUE(go.Run({"encode-server-vars", file}, &out)) << out;
  gob::Decoder d = Over(go.ReadFile(file));
  rt::Error end;
  std::vector<MetricAgentData> got = ReadAll(d, &end);
  EXPECT_TRUE(end.Is(rt::ErrEOF())) << end.String();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].Type, 3);
  EXPECT_EQ(got[0].Name, "max_connections");
  EXPECT_EQ(got[0].Value, "100");
  EXPECT_EQ(got[1].Type, 0) << "an all-zero record";
  EXPECT_EQ(got[1].Name, "");
  EXPECT_EQ(got[2].Type, 1);
  EXPECT_EQ(got[2].Name, "version");
  EXPECT_EQ(got[2].Value, "4.0.1");
  EXPECT_EQ(got[3].Type, 255);
  EXPECT_EQ(got[3].Name, "ünïcode");
  EXPECT_EQ(got[3].Value, std::string(300, 'v'));
}

TEST(MetricAgentData, ReadsOurOwnRecordsAndStopsAtTheEndOfTheStream) {
  gob::Encoder enc;
  std::vector<uint8_t> stream;
  testutil::EncodeMetricAgentData(enc, {0, "", ""}, stream);
  testutil::EncodeMetricAgentData(enc, {3, "read_request_timeout_in_ms", "5000"}, stream);
  gob::Decoder d = Over(stream);
  rt::Error end;
  std::vector<MetricAgentData> got = ReadAll(d, &end);
  EXPECT_TRUE(end.Is(rt::ErrEOF()));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Type, 0);
  EXPECT_EQ(got[1].Type, 3);
  EXPECT_EQ(got[1].Name, "read_request_timeout_in_ms");
  EXPECT_EQ(got[1].Value, "5000");
}

}  // namespace
}  // namespace qx::common
