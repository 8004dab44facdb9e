// libFuzzer target for the frame reader and every opcode handler: the input
// is a script of segments offered to one connection handler in either
// direction, with the reassembly's other calls (no reader, flushes) mixed in.
// Properties: no crash, no undefined behaviour, memory bounded (libFuzzer's
// -rss_limit_mb), every stored segment given back once the handler says so.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "agents/proto/cassa/connection_state.h"
#include "agents/proto/cassa/responses.h"
#include "agents/proto/cassa/test_util.h"
#include "log/log.h"

namespace {

using qx::cassa::testutil::Segments;

struct Discard : qx::log::Output {
  void WriteLine(const std::string&) override {}
};

bool Init() {
  qx::log::SetOutput(std::make_unique<Discard>());
  qx::log::SetLevel(qx::log::DEBUG);  // the debug lines format every value they name
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool inited = Init();
  (void)inited;
  static qx::cassa::PreparedStmtRegistry registry(256);

  auto queue = std::make_shared<qx::query::QueryEventChan>(1 << 20);
  auto shared = std::make_shared<qx::cassa::Shared>();
  shared->Events = queue;
  shared->settings.CaptureQueryFulltext = true;
  shared->registry = &registry;
  qx::cassa::CassaConnectionState conn(shared);

  // Script: [op][len][len bytes]... op bit 0: response; bit 1: new turn (the
  // direction's stored bytes are dropped first); op 0xFF: call without reader.
  Segments streams[2];
  size_t pos = 0;
  while (pos + 2 <= size) {
    const uint8_t op = data[pos];
    size_t len = data[pos + 1];
    pos += 2;
    if (op == 0xFF) {
      conn.OnRequest(qx::sniffer::kZeroTime, nullptr);
      conn.OnResponse(qx::sniffer::kZeroTime, nullptr);
      streams[0].stream.clear();
      streams[1].stream.clear();
      continue;
    }
    if (len > size - pos) len = size - pos;
    const bool response = (op & 1) != 0;
    Segments& s = streams[response ? 1 : 0];
    if ((op & 2) != 0 && !s.stream.empty()) {  // the reassembly drops what was stored, and says so
      s.stream.clear();
      if (response) {
        conn.OnResponse(qx::sniffer::kZeroTime, nullptr);
      } else {
        conn.OnRequest(qx::sniffer::kZeroTime, nullptr);
      }
    }
    if (len == 0) continue;
    s.Add(std::span<const uint8_t>(data + pos, len), qx::cassa::testutil::kT0 + std::chrono::microseconds(pos));
    pos += len;
    auto r = s.Reader();
    bool done = response ? conn.OnResponse(qx::cassa::testutil::kT0, &r) : conn.OnRequest(qx::cassa::testutil::kT0, &r);
    if (done) s.stream.clear();
  }
  conn.OnResponse(qx::sniffer::kZeroTime, nullptr);

  // The body parsers on the raw input as well.
  qx::cassa::Cursor cursor(std::span<const uint8_t>(data, size));
  (void)qx::cassa::readRowValueTypeOption(cursor);
  qx::cassa::cassaFrame f;
  f.body = std::span<const uint8_t>(data, size);
  qx::cassa::procResult(f);
  qx::cassa::procError(f);
  std::optional<qx::query::QueryEventPtr> e;
  while (queue->try_recv(e) == qx::rt::RecvStatus::kOk) {
  }
  return 0;
}
