// Connection events and dispatch modes of the connection sniffer.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "core/gofmt/gofmt.h"

namespace qx::sniffer {

// A connection event, as sent on the sniffer's connection-event queue.
enum class ConnectionState : uint8_t {
  kOpenedBySyn = 1,      // first seen with a SYN
  kOpenedWithoutSyn = 2, // first seen mid-conversation (a request with payload)
  kHintedOpen = 3,       // never sent by this agent
  kClosedByFin = 4,
  kClosedByRst = 5,
  kEvictedLru = 6,       // pushed out of the full connection table
  kHintedClose = 7,      // never sent by this agent
  kClosedByDecoder = 8,  // never sent by this agent
};
inline gofmt::Arg ToArg(ConnectionState s) { return gofmt::Arg::Uint(static_cast<uint8_t>(s), 8, "sniffer.ConnectionState"); }

// Where a connection's segments are handed to the reassembly.
enum class CapSyncMode : uint8_t {
  kSync = 0,   // on the capture task
  kAsync = 1,  // every connection gets its own task when it is created
  kAuto = 2,   // a connection gets its own task once a segment stays stored
};

// The name of each mode, indexed by its value (the option's spelling).
inline constexpr std::array<std::string_view, 3> CapSyncModeMap = {"sync", "async", "auto"};

}  // namespace qx::sniffer
