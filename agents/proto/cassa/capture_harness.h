// Drives the decoder from a capture file for tests and benchmarks (header
// only, never linked into the agent): libpcap reads the file through
// qx::pcap, each client connection (client address and port, server address)
// gets its own reassembly and Cassandra handler, the direction comes from the
// server port, FIN and RST end a connection, and a consumer task drains the
// query-event queue as the agent's fan-out would.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "agents/proto/cassa/connection_state.h"
#include "agents/proto/pcap/pcap.h"
#include "agents/proto/tcp/sniffer/tcp_connection.h"

namespace qx::cassa::harness {

struct CaptureRun {
  std::string error;                                     // empty when the file was read
  uint64_t packets = 0;                                  // segments handed to a connection
  uint64_t connections = 0;
  std::vector<std::shared_ptr<const QueryEvent>> events;  // in queue order
};

inline CaptureRun RunCapture(const std::string& path, Settings settings = {}, uint16_t serverPort = 9042,
                             bool keepEvents = true) {
  CaptureRun run;
  auto [h, err] = pcap::OpenOffline(path);
  if (err) {
    run.error = err.String();
    return run;
  }
  auto queue = std::make_shared<query::QueryEventChan>(query::kQueryEventQueueSize);
  std::thread consumer([&run, queue, keepEvents] {
    while (auto e = queue->recv()) {
      if (keepEvents) run.events.push_back(std::static_pointer_cast<const QueryEvent>(*e));
    }
  });
  auto factory = NewHandlerFactory(queue, settings);
  using Key = std::tuple<uint32_t, uint32_t, uint32_t, uint32_t, uint16_t, uint32_t>;
  std::map<Key, std::shared_ptr<sniffer::tcpConnection>> conns;
  uint64_t nextKey = 1;
  auto onPacket = [&](pkt::TcpPacket& p) -> bool {
    bool isRequest = p.Dest == serverPort;
    if (!isRequest && p.Source != serverPort) return false;
    p.IsRequest = isRequest;
    Key k = isRequest ? Key{p.SrcAddr0, p.SrcAddr1, p.SrcAddr2, p.SrcAddr3, p.Source, p.DstAddr0}
                      : Key{p.DstAddr0, p.DstAddr1, p.DstAddr2, p.DstAddr3, p.Dest, p.SrcAddr0};
    const bool end = (p.Flags & (pkt::kTcpFin | pkt::kTcpRst)) != 0;
    auto it = conns.find(k);
    if (it == conns.end()) {
      if (end) return false;
      it = conns.emplace(k, sniffer::tcpConnection::New(nextKey++, factory(), 400)).first;
      ++run.connections;
    }
    if (!p.Payload.empty() || (p.Flags & pkt::kTcpSyn) != 0) {
      ++run.packets;
      it->second->pushPacket(p);
    }
    if (end) {
      it->second->close();
      conns.erase(it);
    }
    return false;
  };
  h->LoopWithCallbackAllocless(0, pcap::PacketCallback::Of(onPacket));
  h->Close();
  for (auto& [k, c] : conns) c->close();
  conns.clear();
  queue->close();
  consumer.join();
  return run;
}

}  // namespace qx::cassa::harness
