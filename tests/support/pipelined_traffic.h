// Pipelined Cassandra traffic of several client connections, written into a
// capture as a server host sees it, with requests and responses that cross
// in flight: a client keeps several QUERYs outstanding, the server answers
// them (not always in order), and now and then a segment's acknowledgement
// lags behind the other side's latest segment because that segment was
// still in flight (or not yet taken in) when it was sent.
//
//   PcapWriter w;
//   PipelinedTraffic t = WritePipelinedTraffic(w, {.serverCrossEvery = 5});
//   // t.requests QUERYs, each answered by a Rows result; t.rows rows in all
//
// Deterministic for a given seed. Every request is answered, at least 5 µs
// after the segment that completed it, so an event without its response is
// told apart by its 1 µs duration.
#pragma once

#include <cstdint>

#include "tests/support/pcap_writer.h"

namespace qx::testsupport {

struct PipelinedTrafficOptions {
  int connections = 8;
  int requestsPerConnection = 400;
  int depth = 8;                 // QUERYs a client keeps outstanding at most
  int framesPerSegmentMax = 2;   // a request segment carries 1 to this many QUERYs
  // Every n-th response that follows a request segment of its connection
  // acknowledges only up to the start of that segment (0: never).
  int serverCrossEvery = 0;
  // Every n-th request segment that follows a response segment of its
  // connection acknowledges only up to the start of that segment (0: never).
  int clientCrossEvery = 0;
  // Every n-th response spans three segments (0: never); requests of the
  // client may come between them.
  int bigResponseEvery = 0;
  // Every n-th request segment starts a QUERY that spans three segments (0:
  // never); the server may answer earlier requests in between.
  int bigRequestEvery = 0;
  bool lz4 = false;              // request and response bodies LZ4-compressed
  bool handshake = true;         // each connection opens with SYN, SYN-ACK, ACK
  uint32_t seed = 1;
  int64_t startUsec = 1700000000LL * 1000000;
};

struct PipelinedTraffic {
  int requests = 0;       // QUERYs written, every one answered
  uint64_t rows = 0;      // rows of all their results
  int64_t latencyUsec = 0;  // summed over the requests: from the segment that completed one to its answer's first
  int serverCrossed = 0;  // responses whose acknowledgement lags a request segment
  int clientCrossed = 0;  // request segments whose acknowledgement lags a response segment
  int segments = 0;       // data segments written
};

// Writes the traffic into w (server 127.0.0.1:9042, clients 10.9.0.x) and
// finishes nothing: the caller calls w.Finish().
PipelinedTraffic WritePipelinedTraffic(PcapWriter& w, const PipelinedTrafficOptions& o);

}  // namespace qx::testsupport
