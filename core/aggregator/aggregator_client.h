// Connections to the local aggregator agent: an unconnected UDP socket, a
// unix stream socket that connects lazily and again after every failure,
// and an in-memory client for tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "core/runtime/clock.h"
#include "core/runtime/error.h"

namespace qx::aggregator_wire {

class Client {
 public:
  virtual ~Client() = default;
  // Releases the connection.
  virtual rt::Error Close() = 0;
  // True when every Write is one datagram, false for a byte stream.
  virtual bool IsPacketOriented() = 0;
  // Forgets the current connection, so that the next Write connects again
  // (stream only).
  virtual void Reset() = 0;
  // Sends the bytes; answers how many were written, and an error when not all were.
  virtual rt::Result<int> Write(std::span<const uint8_t> b) = 0;
};
using ClientPtr = std::unique_ptr<Client>;

// The address that selects the test client, whatever the network.
inline constexpr const char* kDummyClientAddress = "STA_test_dummy";
// Most bytes the test client keeps; later bytes are counted as written but not kept.
inline constexpr size_t kDummyClientPayloadLimit = 1 << 20;
// Send time-out of every write: an aggregator that accepts and stops reading
// turns into a write error, not a stalled sender. The unix connect never
// waits: a listener that does not accept fails it at once.
inline constexpr rt::Duration kSendTimeout = std::chrono::seconds(5);

// network "auto" picks "unix" for an address that begins with '/', else
// "udp"; "udp", "udp4", "udp6" and "unix" are taken as they are. Any other
// network is an error ("unsupported network type: " and the name).
rt::Result<ClientPtr> NewClient(const std::string& network, const std::string& addr);

// A datagram socket of the network's family on an ephemeral local port, and
// the resolved destination ("host:port", IPv6 hosts in brackets). The socket
// is never connected: every Write is sent to the destination.
rt::Result<ClientPtr> UDPClient(const std::string& network, const std::string& addr);

// Records the socket path; the first Write connects, and every Write after
// a failure connects again, each time only to the socket the path names
// itself, owned by root or this process's user (sock::ConnectUnixPath). A
// path longer than a unix socket address holds (107 bytes) is an error,
// never cut.
rt::Result<ClientPtr> UnixClient(const std::string& path, rt::Duration sendTimeout = kSendTimeout);

// What the test client has been written since it was last created.
std::string DummyClientPayload();

}  // namespace qx::aggregator_wire
