// libFuzzer target for the frame reader, every opcode handler, request
// pairing, the prepared-statement registry, authentication and event
// building: the input is a script of segments offered to one connection
// handler in either direction, with the reassembly's other calls (no reader,
// flushes) mixed in. Seeds (fuzz/seeds/fuzz_frame/, made by
// tools/fuzz_seeds.cc) are whole conversations built with the test frame
// builder and the client streams of the real captures.
//
// Script: [settings] then records [op][length, 2 bytes little-endian][bytes].
//   settings bit 0: keep query texts; bit 1: capture comments.
//   op 0xFF: flush (calls without reader in both directions; no length).
//   otherwise bit 0: response; bit 1: new turn (the direction's stored bytes
//   are dropped first, and the handler told); bits 2-7: microseconds since
//   the previous segment, in units of 4096. A record without bytes is a
//   hole: bits 2-7 plus one bytes of its direction were lost (offered with
//   the direction's next bytes).
// Properties: no crash, no undefined behaviour, memory bounded (libFuzzer's
// -rss_limit_mb), events consistent with themselves.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>

#include "agents/proto/cassa/cql_connection_state.h"
#include "agents/proto/cassa/responses.h"
#include "agents/proto/cassa/testing/cql_test_util.h"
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

// Reads every field of an event, as the analytics do.
void Consume(const qx::query::QueryEvent& e) {
  size_t n = e.Action().size() + e.ApplicationName().size() + e.ConnectionId().size() + e.Database().size() +
             e.Digest().size() + e.Error().size() + e.Origin().size() + e.Text().size() + e.User().size() +
             e.Verb().size() + e.Tags().size();
  n += e.AffectedRows() + e.QueryID() + e.Warnings();
  n += e.BadIndexFlag() + e.DigestIsTruncated() + e.IsBlacklisted() + e.IsCursorOp() + e.NoIndexFlag() +
       e.SlowQueryFlag() + e.TextIsEmpty();
  if (e.Duration() < qx::cassa::kMinDuration || e.Duration() > qx::cassa::kMaxDuration) std::abort();
  if (e.TextIsEmpty() != e.Text().empty()) std::abort();
  (void)e.Timestamp();
  (void)n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool inited = Init();
  (void)inited;
  if (size == 0) return 0;

  // A registry of its own per input, so that each input runs alone; small,
  // so that a few PREPAREs reach its eviction.
  qx::cassa::PreparedStmtRegistry registry(8);
  auto queue = std::make_shared<qx::query::QueryEventChan>(1 << 20);
  auto shared = std::make_shared<qx::cassa::Shared>();
  shared->Events = std::make_shared<qx::query::ChanSink>(queue);
  shared->settings.CaptureQueryFulltext = (data[0] & 1) != 0;
  shared->settings.BaseDigestFlags = (data[0] & 2) != 0 ? qx::digest::kCaptureComments : 0;
  shared->registry = &registry;
  qx::cassa::CassaConnectionState conn(shared);

  Segments streams[2];
  qx::rt::WallTime now = qx::cassa::testutil::kT0;
  size_t pos = 1;
  while (pos < size) {
    const uint8_t op = data[pos++];
    if (op == 0xFF) {
      conn.OnRequest(qx::sniffer::kZeroTime, nullptr);
      conn.OnResponse(qx::sniffer::kZeroTime, nullptr);
      streams[0].stream.clear();
      streams[1].stream.clear();
      continue;
    }
    if (size - pos < 2) break;
    size_t len = data[pos] | size_t{data[pos + 1]} << 8;
    pos += 2;
    if (len > size - pos) len = size - pos;
    now += std::chrono::microseconds(static_cast<int64_t>(op >> 2) << 12);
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
    if (len == 0) {
      s.Hole((op >> 2) + 1u);
      continue;
    }
    s.Add(std::span<const uint8_t>(data + pos, len), now);
    pos += len;
    auto r = s.Reader();
    bool done = response ? conn.OnResponse(now, &r) : conn.OnRequest(now, &r);
    if (done) s.stream.clear();
  }
  conn.OnResponse(qx::sniffer::kZeroTime, nullptr);

  std::optional<qx::query::QueryEventPtr> e;
  while (queue->try_recv(e) == qx::rt::RecvStatus::kOk) Consume(**e);

  // The body parsers on the raw input as well.
  qx::cassa::Cursor cursor(std::span<const uint8_t>(data, size));
  (void)qx::cassa::readRowValueTypeOption(cursor);
  qx::cassa::cassaFrame f;
  f.body = std::span<const uint8_t>(data, size);
  qx::cassa::procResult(f);
  qx::cassa::procError(f);
  return 0;
}
