/*
 * Runs the local agent link to the companion agent. ConnectToMetrics builds one or two worker
 * functions and hands them, with the socket path, to ConnectAgents. It then publishes the link's
 * exit request and blocks until the link completes. A worker returns kCommReconnect to have the
 * link reconnect, or kCommStop to end it. serverVarReader decodes gob records from the connection
 * and forwards those whose Type is non-zero; sampleSender gob-encodes queued samples onto the
 * connection, starting a fresh encoder each time it is called. Both workers report into the shared
 * check-in table through a guard that records their exit on any return.
 */
#include "agents/queryagent/link/connect_to_metrics.h"

#include <filesystem>
#include <optional>
#include <vector>

#include "agents/checkin/checkin.h"
#include "agents/queryagent/link/query_sample_record.h"
#include "core/gob/decoder.h"
#include "core/runtime/select.h"
#include "log/log.h"

namespace qx::queryagent {

std::string MetricsAgentName = "qx-cassa-metrics";

namespace {

// Bytes the server-variable reader asks for at a time.
constexpr size_t kReadBuffer = 4096;

// Reports "Exited" for a worker's check-in handle however it returns.
struct ExitOnReturn {
  checkin::StatePtr state;
  // Exit runs in the destructor so every return path of a worker, an exception included, records
  // the exit. The catch keeps an exception from leaving a destructor, which would terminate the
  // program.
  ~ExitOnReturn() {
    try {
      state->Exit();
    } catch (...) {
    }
  }
};

common::CommFunc serverVarReader(rt::ChanPtr<common::MetricAgentData> metricState, checkin::Table& checkins) {
  return [metricState, &checkins](const common::ConnPtr& conn,
                                  const common::MulticloseChanPtr& restart) -> common::CommFuncExitcode {
    ExitOnReturn guard{checkins.Start("collectServerVars")};
    // The status stays Warn until the first record is handled, when Ok replaces it.
    guard.state->Warn("");
    // The decoder pulls bytes from the connection kReadBuffer at a time. Its default-constructed
    // limits make an oversized message a decode error.
    gob::Decoder dec([conn](uint8_t* b, size_t n) { return conn->Read(b, n); }, gob::Limits{}, kReadBuffer);
    for (;;) {
      common::MetricAgentData d;
      if (rt::Error err = common::DecodeMetricAgentData(dec, &d)) {
        // A connection we tore down ourselves is no read failure.
        if (restart->IsClosed()) return common::kCommReconnect;
        // Any other decode failure, such as a malformed or oversized message, leaves the check-in
        // at Error and asks the link to reconnect.
        guard.state->Error("");
        log::Warnf("error reading server vars: %v", err);
        return common::kCommReconnect;
      }
      // Type 0 records are read and discarded. With no metricState channel, every record is
      // discarded.
      if (d.Type != 0 && metricState) {
        bool torn = false;
        // The send blocks while the channel is full; waiting on restart as well lets a link
        // teardown interrupt it instead of hanging the worker.
        rt::Select()
            .send<common::MetricAgentData>(*metricState, std::move(d), [](bool) {})
            .recv<rt::Unit>(restart->Ch(), [&](std::optional<rt::Unit>) { torn = true; })
            .wait();
        if (torn) return common::kCommReconnect;
      }
      guard.state->Ok();
    }
  };
}

common::CommFunc sampleSender(rt::ChanPtr<api_client::QuerySample> samples, checkin::Table& checkins) {
  return [samples, &checkins](const common::ConnPtr& conn,
                              const common::MulticloseChanPtr& restart) -> common::CommFuncExitcode {
    ExitOnReturn guard{checkins.Start("forwardSamples")};
    guard.state->Warn("");
    gob::Encoder enc;  // this connection's stream: types defined anew
    std::vector<uint8_t> out;
    for (;;) {
      // Checked before each wait so a teardown already signalled wins over a sample that happens
      // to be ready at the same time.
      if (restart->IsClosed()) return common::kCommReconnect;
      std::optional<api_client::QuerySample> sample;
      bool restarted = false, closed = false;
      rt::Select()
          .recv<rt::Unit>(restart->Ch(), [&](std::optional<rt::Unit>) { restarted = true; })
          .recv<api_client::QuerySample>(samples,
                                         [&](std::optional<api_client::QuerySample> s) {
                                           // An empty optional means the sample queue was closed.
                                           // That ends the whole link with kCommStop rather than a
                                           // reconnect.
                                           if (s) {
                                             sample = std::move(s);
                                           } else {
                                             closed = true;
                                           }
                                         })
          .wait();
      if (restarted) return common::kCommReconnect;
      if (closed) return common::kCommStop;
      // out is cleared so each Write carries only this sample's bytes. The encoder keeps its type
      // state, so type definitions go out once per connection.
      out.clear();
      rt::Error err = EncodeQuerySample(enc, *sample, out);
      if (!err) err = conn->Write(out);
      if (err) {
        // A write failing because we tore the connection down ourselves is not reported as an
        // error.
        if (restart->IsClosed()) return common::kCommReconnect;
        guard.state->Error("");
        log::Warnf("error encoding sample: %v", err);
        return common::kCommReconnect;
      }
      guard.state->Ok();
    }
  };
}

}  // namespace

// For example, runDir "/var//x/./" and hostID 1 give "/var/x/" + MetricsAgentName + "_1/ipc",
// because lexically_normal collapses the doubled slash and the "." part.
std::string MetricsSocketPath(const std::string& runDir, uint64_t hostID) {
  std::filesystem::path p(runDir);
  p /= MetricsAgentName + "_" + std::to_string(hostID);
  p /= "ipc";
  return p.lexically_normal().string();
}

void ConnectToMetrics(rt::ChanPtr<api_client::QuerySample> samples, rt::ChanPtr<int> quit, const std::string& runDir,
                      uint64_t hostID, rt::ChanPtr<common::MetricAgentData> metricState,
                      common::ExitRequestSlot* exitRequest, checkin::Table& checkins, const common::LinkOptions& opts) {
  std::vector<common::CommFunc> workers{serverVarReader(metricState, checkins)};
  // Without a sample queue only the reader runs, so nothing closes to stop the link; it then ends
  // only through the exit request.
  if (samples) workers.push_back(sampleSender(samples, checkins));
  common::AgentLink link = common::ConnectAgents(MetricsSocketPath(runDir, hostID), &checkins, "connectToMetrics",
                                                 nullptr, std::move(workers), opts);
  // Set only once ConnectAgents has returned a link, so the run loop cannot ask for a stop before
  // there is a link to stop.
  if (exitRequest != nullptr) exitRequest->Set(link.exitRequest);
  // Blocks this caller until the link signals that it has finished.
  link.exitCompleted->recv();
  if (quit) quit->send(1);
}

}  // namespace qx::queryagent
