// Drives the decoder from a capture file for tests and benchmarks (header
// only, never linked into the agent) the way the agent does: the connection
// sniffer reads the file with its generated filter, tracks each client
// connection and hands its streams to a Cassandra handler made by the real
// factory; a consumer task drains the query-event queue as the agent's
// fan-out would.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agents/proto/cassa/cql_connection_state.h"
#include "agents/proto/tcp/sniffer/tcp_connection_sniffer.h"
#include "tests/support/paths.h"

namespace qx::cassa::harness {

struct CaptureRun {
  std::string error;                                     // empty when the file was read
  uint64_t connections = 0;                              // connections the sniffer opened
  std::vector<std::shared_ptr<const QueryEvent>> events;  // in queue order
};

inline constexpr const char* kCqltraceBinding = testsupport::kCqltraceServers;

// `clock` times the asynchronous modes' quiet periods and their wait for the
// connections at the end of the capture (none: the real clock). A manual
// clock that nobody moves makes that wait last until every connection has
// ended, however long its work takes on a loaded machine. `workers` run the
// connections of the asynchronous modes; `streamLengthLimit` is the option.
inline CaptureRun RunCapture(const std::string& path, Settings settings = {},
                             const std::string& binding = "127.0.0.1:9042", bool keepEvents = true,
                             sniffer::CapSyncMode mode = sniffer::CapSyncMode::kSync, rt::Clock* clock = nullptr,
                             size_t workers = sniffer::kDefaultAsyncWorkers, int64_t streamLengthLimit = 400) {
  CaptureRun run;
  auto queue = std::make_shared<query::QueryEventChan>(query::kQueryEventQueueSize);
  std::thread consumer([&run, queue, keepEvents] {
    while (auto e = queue->recv()) {
      if (keepEvents) run.events.push_back(std::static_pointer_cast<const QueryEvent>(*e));
    }
  });
  auto connEvents = rt::MakeChan<sniffer::ConnectionState>(64);
  std::thread counter([&run, connEvents] {
    while (auto ev = connEvents->recv()) {
      if (*ev == sniffer::ConnectionState::kOpenedBySyn || *ev == sniffer::ConnectionState::kOpenedWithoutSyn) {
        ++run.connections;
      }
    }
  });
  sniffer::SnifferSettings s;
  s.connectionEvents = connEvents;
  s.syncMode = mode;
  s.clock = clock;
  s.asyncWorkers = workers;
  s.streamLengthLimit = streamLengthLimit;
  auto [sn, err] = sniffer::NewTcpDumpSniffer(path, binding, s, NewHandlerFactory(queue, settings));
  if (err) {
    run.error = err.String();
  } else {
    sn->Run();
  }
  queue->close();
  connEvents->close();
  consumer.join();
  counter.join();
  return run;
}

}  // namespace qx::cassa::harness
