// A stand-in for the local aggregator agent on loopback: it listens on a
// unix stream socket or a UDP port, decodes the binary metric packets it
// receives (checking every length field) and keeps them for the test, or
// keeps raw datagrams for the text format. Buffers are bounded.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "core/telemetry/telemetry.h"

namespace qx::testsupport {

// One binary packet as it arrived.
struct AggregatorPacket {
  uint16_t length = 0;  // the packet length field
  uint16_t count = 0;   // the point count field
  uint64_t host = 0;
  uint32_t timestamp = 0;
  std::vector<telemetry::Observation> points;  // Host and Timestamp from the header
};

// Decodes exactly one packet from bytes (which must be exactly its length);
// answers an empty text, or what is wrong with it.
std::string DecodeAggregatorPacket(std::span<const uint8_t> bytes, AggregatorPacket* out);

class AggregatorListener {
 public:
  enum class Format { kBinary, kText };

  // Listens on a unix stream socket at path (an old file there is removed)
  // with that listen backlog (0: one connection waits to be accepted).
  static std::unique_ptr<AggregatorListener> Unix(const std::string& path, int backlog = 16);
  // Listens on 127.0.0.1 at an ephemeral UDP port.
  static std::unique_ptr<AggregatorListener> Udp(Format format = Format::kBinary);
  ~AggregatorListener();

  // The unix path, or "127.0.0.1:<port>".
  std::string Address() const;

  // Unix: stops listening, drops every connection and removes the path;
  // Start listens again at the same path. What arrived is kept.
  void Stop();
  void Start();
  // Unix: accepted connections are no longer read (the peer's writes back
  // up), or are read again.
  void PauseReading(bool paused);
  // Unix: a hung aggregator. New connections are no longer accepted (they
  // wait in the backlog), or are accepted again, those waiting first.
  // Returns once the serving thread has taken the change.
  void PauseAccepting(bool paused);
  // Unix: closes every accepted connection (the peer's next write fails);
  // returns once they are closed.
  void DropConnections();
  // Unix: connects the listener's own connections until its backlog is full
  // (with accepting paused, every further connect fails at once); answers
  // how many it made. They are closed when accepting resumes.
  size_t FillBacklog();

  // Wait (at most `timeout`, real time) until the packets hold at least n
  // points, or until n datagrams (or packets) have arrived; answer what
  // arrived so far.
  std::vector<AggregatorPacket> WaitPoints(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  std::vector<std::string> WaitDatagrams(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10));

  std::vector<AggregatorPacket> Packets();
  // Every point of every packet, in arrival order.
  std::vector<telemetry::Observation> Points();
  // The raw bytes of every datagram (text format) or decoded packet.
  std::vector<std::string> Datagrams();
  // Packets that did not decode, and stream bytes that cannot be framed.
  std::vector<std::string> Errors();
  // Connections accepted so far (unix); the Wait form waits (at most
  // `timeout`, real time) until there are at least n.
  size_t Accepted();
  size_t WaitAccepted(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10));

  static constexpr size_t kMaxPackets = 1 << 16;
  static constexpr size_t kMaxDatagrams = 1 << 16;

 private:
  AggregatorListener(bool unix, std::string path, Format format, int backlog = 16);
  void run(int listenFd, int wakeFd);
  // Wakes the serving thread and waits until it has looked at the settings.
  void apply();
  void onBytes(std::span<const uint8_t> b);
  void addError(std::string e);

  const bool unix_;
  const std::string path_;
  const Format format_;
  const int backlog_;
  int udpFd_ = -1;
  std::vector<int> fillers_;  // FillBacklog's connections
  uint16_t port_ = 0;

  // The serving thread of the current listening period.
  std::thread thread_;
  int listenFd_ = -1;
  int wakeWrite_ = -1;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool paused_ = false;
  bool acceptPaused_ = false;
  bool dropConnections_ = false;
  uint64_t requested_ = 0, applied_ = 0;  // changes asked for, and taken by the serving thread
  std::vector<AggregatorPacket> packets_;
  size_t points_ = 0;
  std::vector<std::string> datagrams_;
  std::vector<std::string> errors_;
  size_t accepted_ = 0;
};

}  // namespace qx::testsupport
