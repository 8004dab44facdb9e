// Test helpers of the Cassandra decoder (header only, never linked into the
// agent): stored segments to read frames from, a handler wired to a queue the
// test drains, and a log recorder.
#pragma once


#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "agents/proto/cassa/cql_connection_state.h"
#include "agents/proto/cassa/event_stage.h"
#include "agents/proto/tcp/sniffer/reader/tcp_reader.h"
#include "agents/proto/tcp/sniffer/tcp_stream.h"
#include "log/log.h"
#include "tests/support/log_capture.h"

namespace qx::cassa::testutil {

inline const rt::WallTime kT0 = rt::WallTime(std::chrono::seconds(1700000000));

// One direction's stored segments. Each Add appends a segment that continues
// the previous one, unless told to leave a gap or change the acknowledgement;
// Hole appends bytes that were lost.
class Segments {
 public:
  Segments& Add(std::span<const uint8_t> bytes, rt::WallTime ts = kT0, uint32_t gap = 0, bool newAck = false) {
    pkt::TcpPacket p;
    p.IsIPv4 = true;
    p.SrcAddr0 = 10 | 1u << 24;  // 10.0.0.1
    p.Source = 40000;
    p.DstAddr0 = 10 | 2u << 24;
    p.Dest = 9042;
    if (newAck) ++ack_;
    seq_ += gap;
    p.Seq = seq_;
    p.AckSeq = ack_;
    p.Timestamp = ts;
    p.Payload = bytes;
    seq_ += static_cast<uint32_t>(bytes.size());
    sniffer::PacketPtr owned = sniffer::CopyPacket(p);
    const pkt::TcpPacket* rec = &owned->pkt;
    stream.insert(stream.size(), sniffer::StoredPacket(rec, std::move(owned)));
    return *this;
  }
  // Bytes the capture lost: a hole of len bytes.
  Segments& Hole(uint32_t len) {
    stream.delivered = seq_;
    seq_ += len;
    stream.appendHole(seq_);
    return *this;
  }
  sniffer::TcpReader Reader() { return sniffer::TcpReader(&stream); }
  size_t size() const { return stream.packets.size(); }

  sniffer::tcpStream stream;

 private:
  uint32_t seq_ = 1000;
  uint32_t ack_ = 1;
};

using LogRecorder = testsupport::LogCapture;

// A connection handler whose events go to a queue that the test drains.
struct Conn {
  explicit Conn(Settings s = {}, PreparedStmtRegistry* registry = nullptr,
                std::shared_ptr<query::QueryEventChan> q = nullptr)
      : events(q ? q : std::make_shared<query::QueryEventChan>(1 << 16)) {
    auto sh = std::make_shared<Shared>();
    sh->Events = std::make_shared<query::ChanSink>(events);
    sh->settings = std::move(s);
    if (registry) sh->registry = registry;
    state = std::make_unique<CassaConnectionState>(sh);
    state->OnTask(stage.get());
  }
  // Offers the segments as a request or response call; the segments object
  // plays the stored direction.
  bool Request(Segments& s) {
    auto r = s.Reader();
    return state->OnRequest(kT0, &r);
  }
  bool Response(Segments& s) {
    auto r = s.Reader();
    return state->OnResponse(kT0, &r);
  }
  // One whole message in one segment, in a fresh direction.
  bool Request(std::span<const uint8_t> bytes, rt::WallTime ts = kT0) {
    Segments s;
    s.Add(bytes, ts);
    return Request(s);
  }
  bool Response(std::span<const uint8_t> bytes, rt::WallTime ts = kT0) {
    Segments s;
    s.Add(bytes, ts);
    return Response(s);
  }
  // The flush of both directions (a SYN, data the capture missed, the
  // connection's end).
  void Flush() { state->OnResponse(sniffer::kZeroTime, nullptr); }
  // Every event queued so far.
  std::vector<std::shared_ptr<const QueryEvent>> Drain() {
    stage->Flush();  // what the handler kept back
    std::vector<std::shared_ptr<const QueryEvent>> out;
    std::optional<query::QueryEventPtr> e;
    while (events->try_recv(e) == rt::RecvStatus::kOk) {
      out.push_back(std::static_pointer_cast<const QueryEvent>(*e));
    }
    return out;
  }

  std::shared_ptr<query::QueryEventChan> events;
  // The stage of the task that runs the handler: this connection's own.
  std::unique_ptr<EventStage> stage = std::make_unique<EventStage>();
  std::unique_ptr<CassaConnectionState> state;
};

inline std::span<const uint8_t> AsBytes(std::string_view s) {
  return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

}  // namespace qx::cassa::testutil
