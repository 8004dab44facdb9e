// What a capture file holds, read without any of the agent's code: libpcap
// for the records, a small TCP reassembly per direction, and a walk over the
// native-protocol frame headers (v3 and v4) of each connection to the server
// port. Requests are paired with their responses by stream id; the texts of
// QUERY and PREPARE bodies (decompressed with the library the connection's
// STARTUP names) and the statement ids of RESULT Prepared name what each
// request ran; the records' times give each request's latency. The
// end-to-end test compares the agent's outputs with this.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace qx::e2e {

struct CaptureRequest {
  char kind = '?';        // q QUERY, p PREPARE, e EXECUTE
  std::string text;       // the statement text (an EXECUTE's prepared text)
  int32_t errorCode = 0;  // the code of an ERROR response, 0 for none
  bool answered = false;  // a response with its stream id came
  // The time of the record that completed the request, and of the one that
  // began its response (microseconds since the epoch).
  int64_t requestEndUs = 0, responseUs = 0;
};

struct CaptureTruth {
  std::string error;  // why the file could not be read; empty when it was
  std::vector<CaptureRequest> requests;
  // Every server endpoint "ip:port" that requests went to.
  std::set<std::string> servers;
  // The time of the first and the last record, in microseconds since the epoch.
  int64_t firstUs = 0, lastUs = 0;
  // EXECUTEs naming a statement whose PREPARE result the capture lacks.
  int unknownStatements = 0;
};

// Reads a capture whose Cassandra servers listen on `serverPort`.
CaptureTruth ReadCaptureTruth(const std::string& path, uint16_t serverPort = 9042);

// Whether libpcap can open the file as a capture (the test data directory
// also holds a README and the licences).
bool IsCapture(const std::string& path);

}  // namespace qx::e2e
