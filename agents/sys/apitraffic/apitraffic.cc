/*
 * Each tick takes one snapshot of the process-wide API client stats and turns it into a telemetry
 * Sample: running totals as cumulative points, plus counter points for the growth since
 * `previous`. `previous` is shared under its mutex, so a restarted task measures growth from the
 * last published totals.
 */
#include "agents/sys/apitraffic/apitraffic.h"

#include "api-client/api_client.h"

namespace qx::sys {

namespace {

constexpr const char* kAllBytes = "agents.all.api.total.bytes_sent";
constexpr const char* kAllRequests = "agents.all.api.total.req_count";

}  // namespace

void GetApiTraffic(rt::Chan<telemetry::Sample>& samples, uint64_t hostId, const std::string& agent,
                   rt::Chan<rt::WallTime>& ticker, checkin::State& checkinState, ApiTrafficTotals& previous) {
  // The agent name is scrubbed once before the loop; endpoint keys are scrubbed on every tick.
  const std::string prefix = "agents." + telemetry::ScrubMetricNameComponent(agent) + ".api.";
  const std::string totalRequests = prefix + "total.req_count";
  const std::string totalBytes = prefix + "total.bytes_sent";

  while (std::optional<rt::WallTime> tick = ticker.recv()) {
    const api_client::Stats st = api_client::GetStats();
    telemetry::Sample s;
    s.Host = hostId;
    // The tick time is cut to whole seconds since the epoch.
    s.Timestamp = static_cast<ts::Ts>(
        static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(tick->time_since_epoch()).count()));
    s.Put(totalRequests, static_cast<double>(st.Requests), telemetry::kCumulative);
    s.Put(totalBytes, static_cast<double>(st.BytesSent), telemetry::kCumulative);
    {
      ApiTrafficTotals& p = previous;
      std::lock_guard<std::mutex> lk(p.mu);
      // Only a total strictly above `previous` yields a counter point and moves `previous`
      // forward; an equal or lower total yields nothing and leaves it as it is.
      if (st.BytesSent > p.bytes) {
        s.Put(kAllBytes, static_cast<double>(st.BytesSent - p.bytes), telemetry::kCounter);
        p.bytes = st.BytesSent;
      }
      if (st.Requests > p.requests) {
        s.Put(kAllRequests, static_cast<double>(st.Requests - p.requests), telemetry::kCounter);
        p.requests = st.Requests;
      }
    }
    for (const auto& [key, bytes] : st.BytesPerEndpoint) {
      s.Put(prefix + telemetry::ScrubMetricNameComponent(key) + ".bytes_sent", static_cast<double>(bytes),
            telemetry::kCumulative);
    }
    // A closed `samples` queue ends the task before Ok is reported.
    if (!samples.send(std::move(s))) return;
    checkinState.Ok();
  }
}

}  // namespace qx::sys
