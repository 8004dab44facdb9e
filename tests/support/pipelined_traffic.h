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
// With executePercent it is a driver's mix of QUERY, PREPARE and EXECUTE
// instead, and with responsesPerSegmentMax the server answers several
// requests in one segment.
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
  int bigRequestBytes = 3000;    // bytes of literal that make such a QUERY long
  // A driver's mix (0: QUERYs only): about this percentage of the requests
  // EXECUTE one of `statements` prepared statements (Rows results for the
  // SELECTs, Void for the others), the rest are QUERYs of a few kinds. A
  // connection PREPAREs a statement the first time it wants it and sends
  // its EXECUTEs only once the whole Prepared result has arrived, as a
  // driver does; meanwhile it sends a QUERY instead.
  int executePercent = 0;
  int statements = 8;            // at most 8
  // A response segment carries 1 to this many answers, as a server that
  // flushes the responses it has ready together.
  int responsesPerSegmentMax = 1;
  bool lz4 = false;              // request and response bodies LZ4-compressed
  bool handshake = true;         // each connection opens with SYN, SYN-ACK, ACK
  // The first connection's share of the requests, in percent (0: as much as
  // any other): it sends as many more requests as that takes, and its turns
  // come as often, so that it carries that share of the packets all along,
  // as a driver's one busy connection does.
  int firstConnectionPercent = 0;
  uint32_t seed = 1;
  int64_t startUsec = 1700000000LL * 1000000;
};

struct PipelinedTraffic {
  int requests = 0;       // request frames written (QUERY, PREPARE, EXECUTE), every one answered
  int queries = 0, prepares = 0, executes = 0;  // of them
  uint64_t rows = 0;      // rows of all their results
  int64_t latencyUsec = 0;  // summed over the requests: from the segment that completed one to its answer's first
  int serverCrossed = 0;  // responses whose acknowledgement lags a request segment
  int clientCrossed = 0;  // request segments whose acknowledgement lags a response segment
  int segments = 0;       // data segments written
};

// Writes the traffic into w (server 127.0.0.1:9042, clients 10.9.0.x) and
// finishes nothing: the caller calls w.Finish().
PipelinedTraffic WritePipelinedTraffic(PcapWriter& w, const PipelinedTrafficOptions& o);

// The benchmarks' traffic: 8 connections of a driver's mix, pipelined up to
// 24 deep, requests and answers coalesced (up to 3 and 2 a segment), a
// large result now and then: 464,095 packets carrying 360,000 QUERYs and
// EXECUTEs (four in five EXECUTEs) and 64 PREPAREs; about 30,000 response
// and 21,000 request segments acknowledge less than the other side has sent.
PipelinedTrafficOptions DriverTraffic(bool lz4 = false);
// The same with one connection carrying half the requests and packets.
PipelinedTrafficOptions OneBusyConnectionTraffic();

}  // namespace qx::testsupport
