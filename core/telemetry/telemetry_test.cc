/*
 * Checks name scrubbing and Sample flattening. Each scrub case goes through both the scrubber and
 * the check that spares it. A sample with one replaced point is flattened and sorted by name
 * before its fields are compared.
 */
#include "core/telemetry/telemetry.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace qx::telemetry {
namespace {

TEST(ScrubMetricNameComponent, WorksOnBytes) {
  struct Case {
    std::string in, want;
  };
  // In "Disk-0 (eth0)", the " (" between "0" and "eth0" is one run and becomes one '_', and the
  // closing ")" leaves a trailing '_'. In "caf\xc3\xa9s", the two bytes after "caf" form one run,
  // hence one '_'. A NUL is an other byte like any, so "a\0b" becomes "a_b".
  const Case cases[] = {
      {"qx-cassa-query", "qx_cassa_query"},
      {"Disk-0 (eth0)", "disk_0_eth0_"},
      {"a__b", "a_b"},
      {"__a", "a"},
      {"eth0.100", "eth0_100"},
      {"*", ""},
      {"", ""},
      {"\xc3\xa9" "ber", "ber"},  // a two-byte letter at the start vanishes whole
      {"caf\xc3\xa9" "s", "caf_s"},
      {"What?", "what?"},
      {std::string("a\0b", 3), "a_b"},
      // Already scrubbed: kept as they are.
      {"8704", "8704"},
      {"disk_0_eth0_", "disk_0_eth0_"},
      {"what?", "what?"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ScrubMetricNameComponent(c.in), c.want) << "input " << testing::PrintToString(c.in);
    // The check that spares the scrubbing agrees with it.
    EXPECT_EQ(IsScrubbedMetricNameComponent(c.in), c.in == c.want) << "input " << testing::PrintToString(c.in);
    // Scrubbing twice changes nothing: every output already passes the check.
    EXPECT_TRUE(IsScrubbedMetricNameComponent(c.want)) << "output " << testing::PrintToString(c.want);
  }
}

TEST(Sample, ObservationsCopyHostAndTimeAndOnePerPoint) {
  Sample s;
  s.Host = 42;
  s.Timestamp = 1700000000;
  s.Put("a.b", 1, kCounter);
  s.Put("c.d", 2.5, kCumulative);
  s.Put("e", 3, kGauge);
  s.Put("a.b", 7, kGauge);  // replaces
  auto obs = s.GetObservations();
  ASSERT_EQ(obs.size(), 3u);
  // Sorting by name fixes an order, since GetObservations follows the map's unspecified order.
  std::sort(obs.begin(), obs.end(), [](const auto& x, const auto& y) { return x.Name < y.Name; });
  EXPECT_EQ(obs[0].Name, "a.b");
  // The later Put of "a.b" replaced both its value and its type, and three points remain.
  EXPECT_EQ(obs[0].Value, 7);
  EXPECT_EQ(obs[0].Type, kGauge);
  for (const auto& o : obs) {
    EXPECT_EQ(o.Host, 42u);
    EXPECT_EQ(o.Timestamp, 1700000000u);
    EXPECT_EQ(o.Rate, 0);
  }
  EXPECT_TRUE(Sample{}.GetObservations().empty());
}

}  // namespace
}  // namespace qx::telemetry
