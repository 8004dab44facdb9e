// What every real capture in tests/data holds, for the tests that run the
// decoder and the metrics over them (header only, test code).
//
// How the expected values were derived (tshark 4.0, Debian package tshark,
// used once by hand; the tests do not need it):
//  - QUERY, PREPARE and EXECUTE counts: the CQL dissector's opcodes,
//      tshark -r F -d tcp.port==9042,cql -Y cql -T fields -E occurrence=a -e cql.opcode
//    (opcodes 7, 9 and 10; the dissector also decompresses the Snappy bodies).
//    Every EXECUTE of these captures names a statement prepared before it.
//  - rows: the sum of cql.result.rows.row_count over all RESULT messages.
//  - error codes: cql.error_code of the ERROR messages that answer a QUERY,
//    PREPARE or EXECUTE (cqltrace's code 10 answers its client's v4 STARTUP).
//  - keyspaces: cql.result.rows.keyspace_name of the Rows results and the USE
//    statements among the query texts; '' where neither applies.
//  - digests: the query text of each QUERY and PREPARE message (the first
//    cql.string of each message in tshark's PDML output) digested with
//    digest_cassa::CustomDigest gave exactly the multiset of (action, query id)
//    of these events; idSum (the 64-bit sum of the query ids of all events) and
//    the number of distinct ids pin that multiset.
//  - oneMicro: events without response data: none, every request of these
//    captures is answered. In cqltrace-v3-load the server often answers an
//    EXECUTE before it has taken in the client's next one, which the capture
//    already shows (tshark: frame 3228 acknowledges 57704 while request data
//    reached 57764); such responses are paired all the same.
//  - unmatched: responses that answer no request the decoder tracks: the
//    READY that answers a REGISTER (opcode 11) and the EVENT frames (opcode
//    12), as tshark counts them. packetbeat-v4-compressed's READY to its
//    REGISTER has a compressed one-byte body that the frame reader rejects,
//    so it is not counted.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "tests/road/decoder_run.h"

namespace qx::cassa::golden {

struct GoldenCapture {
  const char* file;
  int queries, prepares, executes;
  uint64_t rows;
  std::map<std::string, int> errors;  // decimal code -> events
  std::set<std::string> keyspaces;  // of the events; "" where none applies
  size_t distinctIds;
  uint64_t idSum;
  int oneMicro;
  uint64_t unmatched;
  const char* someDigest;  // one digest that must be among the events
};

inline const GoldenCapture kGoldenCaptures[] = {
    {"cqltrace-v3-simple.pcap", 12, 6, 12, 162, {{"8704", 2}, {"9472", 1}}, {"", "system", "test"}, 12,
     0x5639fddaa34a86b0, 0, 1, "insert into test.test (key, value) values (?)"},
    {"cqltrace-v3-load.pcap", 12, 1, 11775, 162, {{"8704", 2}}, {"", "system", "test"}, 11, 0xb4fc20d422ee2b3e, 0, 1,
     "select * from system.schema_keyspaces"},
    {"ndpi-v4-session.pcap", 96, 0, 0, 303, {}, {"", "system", "test_keyspace"}, 28, 0x52ba9b5902ce8260, 0, 12,
     "select first_name, last_name from emp"},
    {"ndpi-v4-v5-handshakes.pcap", 0, 0, 0, 0, {}, {}, 0, 0, 0, 0, nullptr},
    {"packetbeat-v4-compressed.pcap", 17, 0, 0, 309, {}, {"", "simplex", "system", "system_schema"}, 17,
     0x0cbe862dfbbd9549, 0, 0, "select * from simplex.playlists where id=?"},
    {"packetbeat-v4-create-index.pcap", 8, 0, 0, 6, {}, {"", "system", "system_schema"}, 8, 0x2e77cf895e887b18, 0, 0,
     "create index on users (lname)"},
    {"packetbeat-v4-create-keyspace.pcap", 4, 0, 0, 2, {}, {"", "system", "system_schema"}, 4, 0x7442de3ac39c1262, 0, 0,
     "create keyspace mykeyspace with replication={ ? : ?, ? : ? }"},
    {"packetbeat-v4-create-table.pcap", 8, 0, 0, 5, {}, {"", "system", "system_schema"}, 8, 0xd4c7512aede5f6b8, 0, 0,
     nullptr},
    {"packetbeat-v4-insert.pcap", 1, 0, 0, 0, {}, {""}, 1, 0x40bf5715db4775ad, 0, 0, nullptr},
    {"packetbeat-v4-mixed-frame.pcap", 12, 0, 0, 293, {}, {"system", "system_schema"}, 12, 0x48d2a875e080abb0, 0, 1,
     "select * from system_schema.keyspaces"},
    {"packetbeat-v4-select-via-index.pcap", 1, 0, 0, 1, {}, {"mykeyspace"}, 1, 0xcddaf3f90e0c58f7, 0, 0, nullptr},
    {"packetbeat-v4-select.pcap", 1, 0, 0, 1, {}, {"mykeyspace"}, 1, 0x19a1f14efc0f221d, 0, 0, "select * from users"},
    {"packetbeat-v4-trace-err.pcap", 1, 0, 0, 0, {{"8960", 1}}, {""}, 1, 0xef50c14ef3924fef, 0, 0, nullptr},
};

// The bindings that capture's servers listen on.
inline std::string BindingOf(const std::string& file) {
  return file.rfind("cqltrace", 0) == 0 ? harness::kCqltraceBinding : "127.0.0.1:9042";
}

inline void PrintTo(const GoldenCapture& g, std::ostream* os) { *os << g.file; }

// A test name from the capture's file name: "cqltrace-v3-load.pcap" gives
// cqltrace_v3_load.
inline std::string TestNameOf(const ::testing::TestParamInfo<GoldenCapture>& i) {
  std::string n = i.param.file;
  n = n.substr(0, n.find('.'));
  for (char& c : n) {
    if (c == '-') c = '_';
  }
  return n;
}

}  // namespace qx::cassa::golden
