// Writes the small capture that `./dev demo` runs the agent over: two client
// connections to a Cassandra server at 127.0.0.1:9042 speaking protocol v4,
// one of them with LZ4-compressed bodies. Made by this program, so the
// repository ships no recorded traffic.
//
//   qx-demo-capture OUT.pcap
#include <cstdio>
#include <filesystem>
#include <string>

#include "tests/support/cql_frames.h"
#include "tests/support/pcap_writer.h"

using namespace qx::testsupport;
using namespace qx::testsupport::cql;

namespace {

// One request/response exchange on a connection.
void Exchange(PcapWriter& w, TcpConversation& c, const Bytes& request, const Bytes& response, int serverMicros) {
  // Writes the request, then advances the conversation's clock by serverMicros before the
  // response, so that gap is the exchange's latency in the capture, e.g. 2400 µs for the orders
  // SELECT.
  w.Add(c.Request(request));
  c.now += serverMicros;
  w.Add(c.Response(response));
}

// Every frame here has an uncompressed body; stream ids run 0 to 7, and each request is answered
// on its own id before the next one is sent.
void PlainSession(PcapWriter& w) {
  TcpConversation c("127.0.0.1", 50123, "127.0.0.1", 9042);
  w.Add(c.Handshake());
  Exchange(w, c, Request(Opcode::STARTUP, 0, StartupBody({{"CQL_VERSION", "3.0.0"}})), Response(Opcode::READY, 0, {}), 150);
  // The connection's keyspace comes from this USE, answered by a SetKeyspace result.
  Exchange(w, c, Request(Opcode::QUERY, 1, QueryBody("USE shop")), Response(Opcode::RESULT, 1, SetKeyspaceBody("shop")), 300);
  Exchange(w, c, Request(Opcode::QUERY, 2, QueryBody("/* app=checkout */ SELECT id, total FROM orders WHERE customer = 'c-1041' AND day IN (3, 4, 5)")),
           Response(Opcode::RESULT, 2, RowsBody(3, "shop")), 2400);
  // The EXECUTEs below send this same id, so they refer to this prepared statement.
  Exchange(w, c, Request(Opcode::PREPARE, 3, PrepareBody("INSERT INTO orders (id, customer, total) VALUES (?, ?, ?)")),
           Response(Opcode::RESULT, 3, PreparedBody(Prepared{.id = "demo-insert-0001", .keyspace = "shop", .table = "orders"})), 800);
  for (uint16_t s = 4; s < 7; ++s) {
    Exchange(w, c, Request(Opcode::EXECUTE, s, ExecuteBody("demo-insert-0001")), Response(Opcode::RESULT, s, VoidBody()), 1100);
  }
  // A misspelt statement, answered with ERROR code 0x2000 (syntax error), so the run shows a
  // failed request.
  Exchange(w, c, Request(Opcode::QUERY, 7, QueryBody("SELEC * FROM orders")),
           Response(Opcode::ERROR, 7, ErrorBody(0x2000, "line 1:0 no viable alternative at input 'SELEC'")), 200);
  w.Add(c.ClientFin());
  w.Add(c.ServerFin());
}

void CompressedSession(PcapWriter& w) {
  TcpConversation c("127.0.0.1", 50124, "127.0.0.1", 9042);
  // Shifts this connection's clock 5000 µs ahead of its start value.
  c.now += 5000;
  w.Add(c.Handshake());
  // STARTUP asks for lz4 in its options; it and READY stay uncompressed.
  Exchange(w, c, Request(Opcode::STARTUP, 0, StartupBody({{"CQL_VERSION", "3.0.0"}, {"COMPRESSION", "lz4"}})),
           Response(Opcode::READY, 0, {}), 150);
  // Flag 0x01 in the frame header marks a compressed body.
  const uint8_t kCompressed = 0x01;
  Exchange(w, c,
           Request(Opcode::QUERY, 1, Lz4Body(QueryBody("SELECT name FROM shop.customers WHERE id = 7f1c2e34-9a0b-4c57-8d2e-0123456789ab")),
                   kCompressed),
           Response(Opcode::RESULT, 1, Lz4Body(RowsBody(1, "shop")), kCompressed), 900);
  w.Add(c.ClientFin());
  w.Add(c.ServerFin());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUT.pcap\n", argv[0]);
    return 2;
  }
  PcapWriter w;
  PlainSession(w);
  CompressedSession(w);
  std::error_code ec;
  // Finish yields the written capture as a path, which is copied to OUT.pcap over any existing
  // file; a failed copy exits 1, a wrong argument count 2.
  std::filesystem::copy_file(w.Finish(), argv[1], std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) {
    std::fprintf(stderr, "%s: cannot write %s: %s\n", argv[0], argv[1], ec.message().c_str());
    return 1;
  }
  return 0;
}
