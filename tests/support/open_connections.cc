/*
 * Builds each frame once and writes the same handshake, STARTUP, queries, answers and partial
 * request on every connection. Only the addresses, ports and clock vary from one connection to the
 * next.
 */
#include "tests/support/open_connections.h"

#include <cstdint>

#include "tests/support/cql_frames.h"

namespace qx::testsupport {

std::string OpenConnectionsCapture(PcapWriter& w, int conns) {
  const std::string text = "SELECT id, name, email FROM app.users WHERE id = 12345 AND org = 'acme'";
  const cql::Bytes startup = cql::Request(cql::Opcode::STARTUP, 0, cql::StartupBody({{"CQL_VERSION", "3.0.0"}}));
  const cql::Bytes ready = cql::Response(cql::Opcode::READY, 0, {});
  const cql::Bytes query = cql::Request(cql::Opcode::QUERY, 1, cql::QueryBody(text));
  const cql::Bytes rows = cql::Response(cql::Opcode::RESULT, 1, cql::SnappyBody(cql::RowsBody(20)), 0x01);
  const cql::Bytes plain = cql::Response(cql::Opcode::RESULT, 1, cql::RowsBody(20));
  const cql::Bytes partial(query.begin(), query.begin() + 20);
  for (int i = 0; i < conns; ++i) {
    TcpConversation c("10." + std::to_string(i / 62500) + "." + std::to_string(1 + i / 250 % 250) + "." +
                          std::to_string(1 + i % 250),
                      static_cast<uint16_t>(20000 + i % 40000), "127.0.0.1", 9042);
    // Staggers the connections by 2000 per index so they do not all start at the same moment.
    c.now += int64_t{i} * 2000;
    w.Add(c.Handshake());
    w.Add(c.Request(startup));
    w.Add(c.Response(ready));
    for (int q = 0; q < kOpenConnectionQueries; ++q) {
      w.Add(c.Request(query));
      w.Add(c.Response(q == 0 ? rows : plain));
    }
    w.Add(c.Request(partial));
  }
  return w.Finish();
}

}  // namespace qx::testsupport
